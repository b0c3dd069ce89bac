//go:build js && wasm

// Package code is what a Go contract sees of its call: the method, the arguments, the state
// and the answer.
package code

import "github.com/qchain/contract-sdk-go/driver/wasm"

// Context is one contract call.
type Context struct {
	args *callArgs
}

// New fetches the call's arguments.
func New() (*Context, error) {
	out, err := wasm.Call("GetCallArgs", withHeader(nil))
	if err != nil {
		return nil, err
	}
	args, err := decodeCallArgs(out)
	if err != nil {
		return nil, err
	}
	return &Context{args: args}, nil
}

func (c *Context) Method() string    { return c.args.method }
func (c *Context) Initiator() string { return c.args.initiator }

// Args maps each argument's name to its bytes.
func (c *Context) Args() map[string][]byte { return c.args.args }

// GetObject reads a key of the contract's state; a missing key is an error.
func (c *Context) GetObject(key []byte) ([]byte, error) {
	out, err := wasm.Call("GetObject", withHeader(appendBytes(nil, 2, key)))
	if err != nil {
		return nil, err
	}
	return decodeValue(out)
}

// PutObject writes a key of the contract's state.
func (c *Context) PutObject(key, value []byte) error {
	_, err := wasm.Call("PutObject", withHeader(appendBytes(appendBytes(nil, 2, key), 3, value)))
	return err
}

// SetOutput sets the call's answer.
func (c *Context) SetOutput(status int32, message string, body []byte) error {
	resp := appendInt(nil, 1, int64(status))
	resp = appendBytes(resp, 2, []byte(message))
	resp = appendBytes(resp, 3, body)
	_, err := wasm.Call("SetOutput", withHeader(appendBytes(nil, 2, resp)))
	return err
}
