// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// Arithmetic at the 256-bit edges, signed and unsigned, unchecked and checked.
contract Arith {
    function uops(uint256 a, uint256 b) external pure returns (uint256[10] memory r) {
        unchecked {
            r[0] = a + b;
            r[1] = a - b;
            r[2] = a * b;
            r[3] = b == 0 ? 0 : a / b;
            r[4] = b == 0 ? 0 : a % b;
            r[5] = a ** (b % 300);
            r[6] = a << (b % 260);
            r[7] = a >> (b % 260);
            r[8] = b == 0 ? 0 : addmod(a, b, b);
            r[9] = b == 0 ? 0 : mulmod(a, a, b);
        }
    }

    function sops(int256 a, int256 b) external pure returns (int256[6] memory r) {
        unchecked {
            r[0] = b == 0 ? int256(0) : a / b;
            r[1] = b == 0 ? int256(0) : a % b;
            r[2] = a >> (uint256(b) % 260);
            r[3] = a < b ? int256(1) : int256(0);
            r[4] = a * b;
            r[5] = a - b;
        }
    }

    function casts(uint256 x) external pure returns (int8 a, int16 b, int64 c, int128 d, uint8 e, bytes1 f, bytes32 g) {
        a = int8(int256(x));
        b = int16(int256(x));
        c = int64(int256(x));
        d = int128(int256(x));
        e = uint8(x);
        f = bytes32(x)[uint8(x) % 32];
        g = bytes32(x);
    }

    function checkedAdd(uint256 a, uint256 b) external pure returns (uint256) {
        return a + b;  // panics on overflow
    }

    function checkedDiv(int256 a, int256 b) external pure returns (int256) {
        return a / b;  // panics on zero and on min / -1
    }

    function power(uint256 base, uint256 e) external pure returns (uint256) {
        unchecked { return base ** e; }
    }
}

// Storage: mappings, dynamic arrays, strings, structs; loops over them.
contract Store {
    struct Item { uint64 id; address owner; string name; }
    mapping(address => uint256) public balance;
    mapping(uint256 => mapping(uint256 => bytes32)) public grid;
    uint256[] public list;
    Item[] public items;
    string public title;
    bytes public blob;

    event Added(uint256 indexed index, address indexed owner, string name);
    event Titled(string title, bytes32 hash);

    function put(address who, uint256 v) external { balance[who] = v; }
    function setGrid(uint256 x, uint256 y, bytes32 v) external { grid[x][y] = v; }
    function push(uint256 n) external {
        for (uint256 i = 0; i < n; i++) list.push(i * i + n);
    }
    function pop() external { list.pop(); }
    function sum() external view returns (uint256 s) {
        for (uint256 i = 0; i < list.length; i++) s += list[i];
    }
    function add(string calldata name) external returns (uint256) {
        items.push(Item(uint64(items.length), msg.sender, name));
        emit Added(items.length - 1, msg.sender, name);
        return items.length;
    }
    function setTitle(string memory t) external {
        title = t;
        emit Titled(t, keccak256(bytes(t)));
    }
    function setBlob(bytes calldata b) external { blob = b; }
    function clear() external { delete list; delete title; }
    function many(uint256[] calldata xs) external returns (uint256 total) {
        for (uint256 i = 0; i < xs.length; i++) { balance[address(uint160(xs[i]))] += xs[i]; total += xs[i]; }
    }
}

// Memory and calldata copies, hashing, byte handling.
contract Bytes {
    function concat(bytes calldata a, bytes calldata b) external pure returns (bytes memory) {
        return bytes.concat(a, b);
    }
    function hashes(bytes calldata a) external pure returns (bytes32, bytes32, bytes32) {
        return (keccak256(a), keccak256(abi.encodePacked(a, a)), keccak256(abi.encode(a.length)));
    }
    function slice(bytes calldata a, uint256 from, uint256 to) external pure returns (bytes memory) {
        return a[from:to];
    }
    function byteAt(bytes32 w, uint256 i) external pure returns (bytes1) { return w[i]; }
    function reverse(string calldata s) external pure returns (string memory) {
        bytes memory b = bytes(s);
        for (uint256 i = 0; i < b.length / 2; i++) {
            (b[i], b[b.length - 1 - i]) = (b[b.length - 1 - i], b[i]);
        }
        return string(b);
    }
    function chain(bytes32 seed, uint256 n) external pure returns (bytes32 h) {
        h = seed;
        for (uint256 i = 0; i < n; i++) h = keccak256(abi.encodePacked(h));
    }
    function encodeAll(uint8 a, int16 b, address c, bool d, bytes3 e, string calldata f, uint256[] calldata g)
        external pure returns (bytes memory) {
        return abi.encode(a, b, c, d, e, f, g);
    }
}

error Insufficient(uint256 have, uint256 want);

// Failures: require reasons, custom errors, panics, and catching them.
contract Fail {
    uint256 public counter;
    function reason(uint256 x) external pure returns (uint256) {
        require(x > 10, "x too small");
        return x;
    }
    function custom(uint256 have, uint256 want) external pure {
        if (have < want) revert Insufficient(have, want);
    }
    function panicIndex(uint256 i) external pure returns (uint256) {
        uint256[3] memory a = [uint256(1), 2, 3];
        return a[i];
    }
    function bump() external returns (uint256) { counter += 1; return counter; }
    function bumpAndFail() external { counter += 100; revert("no"); }
    function assertion(bool ok) external pure { assert(ok); }
    function outOfGas() external pure returns (uint256 x) {
        while (true) { x++; }
    }
}

interface IFail {
    function reason(uint256 x) external pure returns (uint256);
    function custom(uint256 have, uint256 want) external pure;
    function bumpAndFail() external;
    function bump() external returns (uint256);
    function outOfGas() external pure returns (uint256);
}

// Something that claims to be view but writes: a static call to it must fail.
interface IFakeView {
    function bump() external view returns (uint256);
}

contract Catcher {
    IFail public target;
    uint256 public caught;
    string public lastReason;
    bytes public lastData;
    constructor(address t) { target = IFail(t); }

    function tryReason(uint256 x) external returns (uint256 r, bool ok) {
        try target.reason(x) returns (uint256 v) { return (v, true); }
        catch Error(string memory why) { lastReason = why; caught++; return (0, false); }
    }
    function tryCustom(uint256 have, uint256 want) external returns (bool ok) {
        try target.custom(have, want) { return true; }
        catch (bytes memory data) { lastData = data; caught++; return false; }
    }
    function tryBump() external returns (bool ok) {
        try target.bumpAndFail() { return true; } catch { caught++; return false; }
    }
    function bumpThenFail() external {
        target.bump();
        target.bumpAndFail();  // bubbles up: the first bump is undone too
    }
    function staticWrite() external returns (bool ok) {
        try IFakeView(address(target)).bump() returns (uint256) { return true; }
        catch { caught++; return false; }
    }
    function limitedGas() external returns (bool ok) {
        try target.outOfGas{gas: 50000}() returns (uint256) { return true; }
        catch { caught++; return false; }
    }
    function lowLevel(bytes calldata data) external returns (bool ok, bytes memory ret) {
        (ok, ret) = address(target).call(data);
    }
}

// A library called through DELEGATECALL (its functions are public, so they are not inlined).
library MathLib {
    function sqrt(uint256 x) public pure returns (uint256 y) {
        if (x == 0) return 0;
        y = x;
        uint256 z = (x + 1) / 2;
        while (z < y) { y = z; z = (x / z + z) / 2; }
    }
    function bumpSlot(uint256[] storage xs, uint256 v) public { xs.push(v); }
}

contract UsesLib {
    uint256[] public xs;
    function root(uint256 x) external pure returns (uint256) { return MathLib.sqrt(x); }
    function append(uint256 v) external returns (uint256) { MathLib.bumpSlot(xs, v); return xs.length; }
}

// Precompiles 2 to 5.
contract Pre {
    function digests(bytes calldata data) external pure returns (bytes32, bytes20) {
        return (sha256(data), ripemd160(data));
    }
    function identity(bytes calldata data) external view returns (bytes memory out) {
        (bool ok, bytes memory ret) = address(4).staticcall(data);
        require(ok);
        out = ret;
    }
    function modexp(bytes calldata b, bytes calldata e, bytes calldata m) external view returns (bool, bytes memory) {
        return address(5).staticcall(abi.encodePacked(b.length, e.length, m.length, b, e, m));
    }
    function missing() external view returns (bool ok, uint256 size) {
        (ok, ) = address(1).staticcall(hex"00");
        address six = address(6);
        assembly { size := extcodesize(six) }
    }
}

contract Child {
    uint256 public value;
    address public maker;
    constructor(uint256 v) payable { value = v; maker = msg.sender; }
    function get() external view returns (uint256) { return value; }
}

// CREATE and CREATE2, and calls into what they made.
contract Factory {
    event Made(address child, uint256 value);
    function make(uint256 v) external returns (uint256) {
        Child c = new Child(v);
        emit Made(address(c), v);
        return c.get() + uint256(uint160(address(c))) % 1000;
    }
    function make2(uint256 v, bytes32 salt) external returns (address) {
        Child c = new Child{salt: salt}(v);
        return address(c);
    }
    function makeTwice(bytes32 salt) external returns (bool) {
        new Child{salt: salt}(1);
        try this.make2(2, salt) returns (address) { return true; } catch { return false; }
    }
    function predict(bytes32 salt, uint256 v) external view returns (address) {
        bytes32 h = keccak256(abi.encodePacked(bytes1(0xff), address(this), salt,
                                                keccak256(abi.encodePacked(type(Child).creationCode, abi.encode(v)))));
        return address(uint160(uint256(h)));
    }
    function send(address to) external payable returns (bool ok) {
        (ok, ) = to.call{value: msg.value}("");
    }
}

// A token with the usual shape.
contract Token {
    string public name;
    string public symbol;
    uint8 public constant decimals = 18;
    uint256 public totalSupply;
    mapping(address => uint256) public balanceOf;
    mapping(address => mapping(address => uint256)) public allowance;
    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);

    constructor(string memory n, string memory s, uint256 supply) {
        name = n;
        symbol = s;
        totalSupply = supply;
        balanceOf[msg.sender] = supply;
        emit Transfer(address(0), msg.sender, supply);
    }
    function transfer(address to, uint256 v) external returns (bool) {
        require(balanceOf[msg.sender] >= v, "balance too low");
        balanceOf[msg.sender] -= v;
        balanceOf[to] += v;
        emit Transfer(msg.sender, to, v);
        return true;
    }
    function approve(address s, uint256 v) external returns (bool) {
        allowance[msg.sender][s] = v;
        emit Approval(msg.sender, s, v);
        return true;
    }
    function transferFrom(address f, address to, uint256 v) external returns (bool) {
        require(allowance[f][msg.sender] >= v, "allowance too low");
        require(balanceOf[f] >= v, "balance too low");
        allowance[f][msg.sender] -= v;
        balanceOf[f] -= v;
        balanceOf[to] += v;
        emit Transfer(f, to, v);
        return true;
    }
}

// Work for the benchmark: loops, hashing, storage and sorting.
contract Work {
    mapping(uint256 => uint256) public slots;
    function loop(uint256 n) external pure returns (uint256 acc) {
        for (uint256 i = 0; i < n; i++) { unchecked { acc = acc * 31 + i ^ (acc >> 3); } }
    }
    function hashChain(uint256 n) external pure returns (bytes32 h) {
        for (uint256 i = 0; i < n; i++) h = keccak256(abi.encodePacked(h, i));
    }
    function fill(uint256 from, uint256 n) external returns (uint256) {
        for (uint256 i = from; i < from + n; i++) slots[i] = i * 7 + 1;
        return n;
    }
    function sort(uint256[] memory a) external pure returns (uint256[] memory) {
        if (a.length > 1) quick(a, 0, int256(a.length - 1));
        return a;
    }
    function quick(uint256[] memory a, int256 lo, int256 hi) internal pure {
        int256 i = lo;
        int256 j = hi;
        uint256 p = a[uint256(lo + (hi - lo) / 2)];
        while (i <= j) {
            while (a[uint256(i)] < p) i++;
            while (p < a[uint256(j)]) j--;
            if (i <= j) {
                (a[uint256(i)], a[uint256(j)]) = (a[uint256(j)], a[uint256(i)]);
                i++;
                j--;
            }
        }
        if (lo < j) quick(a, lo, j);
        if (i < hi) quick(a, i, hi);
    }
}
