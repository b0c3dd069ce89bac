// The Go test contract: a counter and key-value store (package logic), and methods that push
// the host's limits: a byte view kept across a memory growth, a buffer larger than memory, a
// loop making values, and a panic with a long trace.
package main

import (
	"strings"
	"syscall/js"
	_ "unsafe"

	"contracts/logic"

	"github.com/qchain/contract-sdk-go/code"
)

type store struct{ c *code.Context }

func (s store) Get(key []byte) ([]byte, bool) {
	v, err := s.c.GetObject(key)
	return v, err == nil
}

func (s store) Put(key, value []byte) {
	if err := s.c.PutObject(key, value); err != nil {
		panic(err)
	}
}

// The host's sixth value, the contract's memory.
//
//go:linkname memory syscall/js.jsGo
var memory js.Value

var sink [][]byte

func grow() (int32, string, []byte) {
	at := make([]byte, 16)
	copy(at, "before-growth...")
	view := js.Global().Get("Uint8Array").New(memory.Get("buffer"), addrOf(at), 16)
	// Grow the memory well past its first size while the view is kept.
	for i := 0; i < 16; i++ {
		sink = append(sink, make([]byte, 1<<20))
	}
	n := js.CopyBytesToJS(view, []byte("after-growth!..."))
	out := make([]byte, 16)
	js.CopyBytesToGo(out, view)
	return 200, string(at[:n]), out
}

func huge() (st int32, msg string, body []byte) {
	defer func() {
		if r := recover(); r != nil {
			st, msg = 200, "refused"
		}
	}()
	js.Global().Get("Uint8Array").New(1 << 40)
	return 200, "accepted", nil
}

func values() (int32, string, []byte) {
	keep := make([]js.Value, 0, 1<<17)
	for i := 0; i < 1<<17; i++ {
		keep = append(keep, js.ValueOf("v"))
	}
	return 200, "made all", nil
}

func main() {
	c, err := code.New()
	if err != nil {
		panic(err)
	}
	println("gotest", c.Method())
	var st int32
	var msg string
	var body []byte
	switch c.Method() {
	case "grow":
		st, msg, body = grow()
	case "huge":
		st, msg, body = huge()
	case "values":
		st, msg, body = values()
	case "panic":
		panic(strings.Repeat("trace", 20000))
	default:
		st, msg, body = logic.Call(c.Method(), c.Args(), store{c})
	}
	if err := c.SetOutput(st, msg, body); err != nil {
		panic(err)
	}
}
