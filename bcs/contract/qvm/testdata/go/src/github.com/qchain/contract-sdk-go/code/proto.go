package code

import "errors"

// The few syscall messages a contract uses, in protobuf wire form: varints (type 0) and
// length-delimited fields (type 2).

var errBadMessage = errors.New("bad message")

func appendVarint(b []byte, v uint64) []byte {
	for v >= 0x80 {
		b = append(b, byte(v)|0x80)
		v >>= 7
	}
	return append(b, byte(v))
}

func appendBytes(b []byte, field int, v []byte) []byte {
	if len(v) == 0 {
		return b
	}
	b = appendVarint(b, uint64(field)<<3|2)
	b = appendVarint(b, uint64(len(v)))
	return append(b, v...)
}

func appendInt(b []byte, field int, v int64) []byte {
	if v == 0 {
		return b
	}
	b = appendVarint(b, uint64(field)<<3)
	return appendVarint(b, uint64(v))
}

// A header with no fields: the node fills in the call's id.
var emptyHeader = []byte{}

func withHeader(rest []byte) []byte {
	b := appendVarint(nil, 1<<3|2)
	b = appendVarint(b, uint64(len(emptyHeader)))
	return append(b, rest...)
}

func readVarint(b []byte) (uint64, []byte, error) {
	var v uint64
	for shift := uint(0); shift < 64; shift += 7 {
		if len(b) == 0 {
			return 0, nil, errBadMessage
		}
		c := b[0]
		b = b[1:]
		v |= uint64(c&0x7F) << shift
		if c < 0x80 {
			return v, b, nil
		}
	}
	return 0, nil, errBadMessage
}

// eachField calls f with every field's number and, for length-delimited fields, its bytes;
// varint fields come as nil bytes; other wire types are refused.
func eachField(b []byte, f func(field int, v []byte) error) error {
	for len(b) > 0 {
		tag, rest, err := readVarint(b)
		if err != nil {
			return err
		}
		b = rest
		switch tag & 7 {
		case 0:
			if _, b, err = readVarint(b); err != nil {
				return err
			}
			if err := f(int(tag>>3), nil); err != nil {
				return err
			}
		case 2:
			n, rest, err := readVarint(b)
			if err != nil || n > uint64(len(rest)) {
				return errBadMessage
			}
			if err := f(int(tag>>3), rest[:n]); err != nil {
				return err
			}
			b = rest[n:]
		default:
			return errBadMessage
		}
	}
	return nil
}

// callArgs is the answer of GetCallArgs.
type callArgs struct {
	method, initiator string
	args              map[string][]byte
}

func decodeCallArgs(b []byte) (*callArgs, error) {
	c := &callArgs{args: map[string][]byte{}}
	err := eachField(b, func(field int, v []byte) error {
		switch field {
		case 1:
			c.method = string(v)
		case 2:
			var key string
			var value []byte
			if err := eachField(v, func(f int, x []byte) error {
				if f == 1 {
					key = string(x)
				} else if f == 2 {
					value = append([]byte(nil), x...)
				}
				return nil
			}); err != nil {
				return err
			}
			c.args[key] = value
		case 3:
			c.initiator = string(v)
		}
		return nil
	})
	return c, err
}

// The value of a GetResponse.
func decodeValue(b []byte) ([]byte, error) {
	var value []byte
	err := eachField(b, func(field int, v []byte) error {
		if field == 1 {
			value = append([]byte(nil), v...)
		}
		return nil
	})
	return value, err
}
