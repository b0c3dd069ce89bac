package main

import "unsafe"

// The address of a slice's first byte in linear memory.
func addrOf(b []byte) int { return int(uintptr(unsafe.Pointer(&b[0]))) }
