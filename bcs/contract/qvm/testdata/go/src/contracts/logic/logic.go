// Package logic holds the test contracts' behaviour over a plain key-value store, so that the
// same code runs in a contract and natively as the reference.
package logic

import "strconv"

// Store is the contract's state.
type Store interface {
	Get(key []byte) ([]byte, bool)
	Put(key, value []byte)
}

// Call runs one method: "increase" adds one to the counter named by "key" and answers the new
// count, "get" answers the count; "put" stores "value" under "key" and answers the value's
// length, "fetch" answers the value. Counters and values live under their own key prefixes.
func Call(method string, args map[string][]byte, st Store) (int32, string, []byte) {
	key := args["key"]
	counter := append([]byte("c/"), key...)
	value := append([]byte("v/"), key...)
	switch method {
	case "initialize":
		if c, ok := args["creator"]; ok {
			st.Put([]byte("creator"), c)
		}
		return 200, "ok", nil
	case "increase":
		if len(key) == 0 {
			return 400, "missing key", nil
		}
		n := int64(0)
		if v, ok := st.Get(counter); ok {
			n, _ = strconv.ParseInt(string(v), 10, 64)
		}
		n++
		out := []byte(strconv.FormatInt(n, 10))
		st.Put(counter, out)
		return 200, "ok", out
	case "get":
		v, ok := st.Get(counter)
		if !ok {
			return 404, "no such counter", nil
		}
		return 200, "ok", v
	case "put":
		if len(key) == 0 {
			return 400, "missing key", nil
		}
		st.Put(value, args["value"])
		return 200, "ok", []byte(strconv.Itoa(len(args["value"])))
	case "fetch":
		v, ok := st.Get(value)
		if !ok {
			return 404, "no such key", nil
		}
		return 200, "ok", v
	}
	return 400, "unknown method " + method, nil
}

// Steps is the table of calls the reference and the driver tests run, in order.
var Steps = []struct {
	Method string
	Args   map[string]string
}{
	{"increase", map[string]string{"key": "k"}},
	{"increase", map[string]string{"key": "k"}},
	{"get", map[string]string{"key": "k"}},
	{"increase", map[string]string{"key": ""}},
	{"get", map[string]string{"key": "none"}},
	{"increase", map[string]string{"key": "other"}},
	{"nothere", map[string]string{}},
	{"put", map[string]string{"key": "a", "value": "1"}},
	{"put", map[string]string{"key": "b", "value": "hello go"}},
	{"fetch", map[string]string{"key": "b"}},
	{"fetch", map[string]string{"key": "c"}},
	{"put", map[string]string{"key": "k", "value": "22"}},
	{"fetch", map[string]string{"key": "k"}},
	{"get", map[string]string{"key": "k"}},
}
