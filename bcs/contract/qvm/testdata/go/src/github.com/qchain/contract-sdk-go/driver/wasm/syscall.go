//go:build js && wasm

// Package wasm carries a contract's syscalls to the node: a call names the operation and
// passes its encoded request; the response is fetched into a buffer of its exact length.
package wasm

import "errors"

// Both are imports of module "go" answered by the node.
func callMethod(method string, request []byte) int64
func fetchResponse(buf []byte) int64

// Call runs one syscall and returns the encoded response.
func Call(method string, request []byte) ([]byte, error) {
	n := callMethod(method, request)
	buf := make([]byte, n)
	if fetchResponse(buf) != 1 {
		return nil, errors.New(string(buf))
	}
	return buf, nil
}
