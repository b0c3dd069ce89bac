// Runs the test contract's logic natively over the table of calls and prints one line per call,
// the values the contract must give: method, arguments (name=value, comma-separated,
// in name order), status, message and body, separated by tabs.
package main

import (
	"fmt"
	"sort"
	"strings"

	"contracts/logic"
)

type mapStore map[string][]byte

func (m mapStore) Get(key []byte) ([]byte, bool) {
	v, ok := m[string(key)]
	return v, ok
}
func (m mapStore) Put(key, value []byte) { m[string(key)] = append([]byte(nil), value...) }

func main() {
	st := mapStore{}
	for _, s := range logic.Steps {
		args := map[string][]byte{}
		var kv []string
		for k, v := range s.Args {
			args[k] = []byte(v)
			kv = append(kv, k+"="+v)
		}
		sort.Strings(kv)
		status, msg, body := logic.Call(s.Method, args, st)
		fmt.Printf("%s\t%s\t%d\t%s\t%s\n", s.Method, strings.Join(kv, ","), status, msg, body)
	}
}
