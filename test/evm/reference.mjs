// The reference side of the EVM differential tests: builds a list of steps (deployments and calls
// of solc-compiled contracts, or batches of random operands for each arithmetic opcode), runs
// them on @ethereumjs/evm at the Shanghai rules and writes the steps with what that machine
// answered. The C++ side runs the same steps on our machine and compares.
//
//   node reference.mjs <npm dir> corpus <corpus.sol> <out.json>
//   node reference.mjs <npm dir> pairs <opcode hex,...> <count per opcode> <seed> <out.json>
//
// Environment fixed on both sides: block number 0, timestamp 0, coinbase zero, prevrandao zero,
// gas limit 4294967295, base fee 0, chain id 1; precompiles 1 and 6 onward removed; the origin,
// the caller, the callee, the coinbase and precompiles 2 to 5 warm at the start of each run.
// Created contracts and nonces do not outlive a run (the chain keeps no code they make).
import fs from 'fs';
import path from 'path';
import { createRequire } from 'module';

const [npmDir, mode, ...rest] = process.argv.slice(2);
const mod = (name) => path.join(npmDir, 'node_modules', name);
const { createEVM } = await import(mod('@ethereumjs/evm/dist/esm/index.js'));
const { Common, Mainnet, Hardfork } = await import(mod('@ethereumjs/common/dist/esm/index.js'));
const util = await import(mod('@ethereumjs/util/dist/esm/index.js'));
const { MerkleStateManager } = await import(mod('@ethereumjs/statemanager/dist/esm/index.js'));
const { createAddressFromString, hexToBytes, bytesToHex, createAccount } = util;

const hex = (b) => bytesToHex(b).slice(2);
const addr = (h) => createAddressFromString('0x' + h);
const word = (v) => (BigInt.asUintN(256, v)).toString(16).padStart(64, '0');

const common = new Common({ chain: Mainnet, hardfork: Hardfork.Shanghai });
const removed = [1, 6, 7, 8, 9].map((i) => ({ address: '0x' + i.toString(16).padStart(40, '0') }));
const sm = new MerkleStateManager({ common });
const evm = await createEVM({ common, stateManager: sm, customPrecompiles: removed });
const zero20 = '0'.repeat(40);
const block = {
  header: {
    number: 0n, coinbase: addr(zero20), timestamp: 0n, difficulty: 0n,
    prevRandao: new Uint8Array(32), gasLimit: 4294967295n, baseFeePerGas: 0n,
    getBlobGasPrice: () => undefined,
  },
};

const fixed = new Set();  // addresses whose code and storage persist between steps
let created = [];
evm.events.on('newContract', (e, resolve) => { created.push(e.address); resolve?.(); });

// Code placed before the steps that use it; the C++ side places the same (out.accounts).
async function setCode(a, codeHex) {
  fixed.add(a);
  await sm.putCode(addr(a), hexToBytes('0x' + codeHex));
  out.accounts.push({ address: a, code: codeHex });
}

async function fund(a) {
  await sm.putAccount(addr(a), createAccount({ nonce: 0n, balance: 10n ** 40n }));
}

function rlpValue(h) {
  // Storage dumps hold RLP strings: the value bytes after any length prefix.
  const b = hexToBytes(h);
  if (b.length === 1 && b[0] < 0x80) return hex(b).replace(/^0+/, '') || '0';
  return hex(b.slice(1)).replace(/^0+/, '') || '0';
}

async function dumpStorage() {
  const out = {};
  for (const a of [...fixed].sort()) {
    const d = await sm.dumpStorage(addr(a));
    const m = {};
    for (const [k, v] of Object.entries(d)) {
      const val = rlpValue(v);
      if (val !== '0') m[k.slice(2)] = val;
    }
    if (Object.keys(m).length) out[a] = m;
  }
  return out;
}

// One run: with `code` the code runs as the callee's (a deployment); otherwise the callee's own.
async function run(step) {
  created = [];
  for (const w of [step.origin, step.caller, step.callee, zero20, ...[2, 3, 4, 5].map((i) => i.toString(16).padStart(40, '0'))]) {
    evm.journal.addAlwaysWarmAddress(w);
  }
  let saved;
  if (step.code !== undefined) {
    saved = await sm.getCode(addr(step.callee));
    await sm.putCode(addr(step.callee), hexToBytes('0x' + step.code));
  }
  const r = await evm.runCall({
    to: addr(step.callee), caller: addr(step.caller), origin: addr(step.origin),
    data: hexToBytes('0x' + step.input), value: BigInt(step.value), gasLimit: BigInt(step.gas), block,
  });
  const res = r.execResult;
  const err = res.exceptionError;
  const expect = {
    status: err === undefined ? 'ok' : (err.error === 'revert' ? 'revert' : 'fail'),
    error: err === undefined ? '' : String(err.error),
    output: hex(res.returnValue),
    gas: res.executionGasUsed.toString(),
    logs: err === undefined ? (res.logs || []).map(([a, topics, data]) => ({ address: hex(a), topics: topics.map(hex), data: hex(data) })) : [],
  };
  if (step.code !== undefined) {
    // A deployment leaves the returned runtime code; a failed one leaves what was there.
    await sm.putCode(addr(step.callee), expect.status === 'ok' ? res.returnValue : saved);
    fixed.add(step.callee);
  }
  for (const c of created) await sm.deleteAccount(c);
  await evm.journal.cleanup();  // warm sets belong to one run
  for (const a of fixed) {
    const acc = await sm.getAccount(addr(a));
    if (acc && acc.nonce !== 0n) { acc.nonce = 0n; await sm.putAccount(addr(a), acc); }
  }
  expect.storage = await dumpStorage();
  return expect;
}

const out = { accounts: [], steps: [] };
async function step(s) {
  s.origin ??= zero20;
  s.value ??= '0';
  s.gas ??= '4294967295';
  s.expect = await run(s);
  out.steps.push(s);
  return s.expect;
}

if (mode === 'corpus') {
  const [solPath, outPath] = rest;
  const solc = createRequire(import.meta.url)(mod('solc'));
  const ethers = await import(mod('ethers/lib.esm/index.js'));
  const address = (n) => n.toString(16).padStart(40, '0');
  const A = {
    caller: 'ca11e7'.padStart(40, '0'), other: 'b0b'.padStart(40, '0'),
    Arith: address(0x1001), Store: address(0x1002), Bytes: address(0x1003), Fail: address(0x1004),
    Catcher: address(0x1005), MathLib: address(0x1006), UsesLib: address(0x1007), Pre: address(0x1008),
    Factory: address(0x1009), Token: address(0x100a), Work: address(0x100b),
  };
  const input = {
    language: 'Solidity', sources: { 'corpus.sol': { content: fs.readFileSync(solPath, 'utf8') } },
    settings: {
      evmVersion: 'shanghai', optimizer: { enabled: true, runs: 200 },
      libraries: { 'corpus.sol': { MathLib: '0x' + A.MathLib } },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
    },
  };
  const compiled = JSON.parse(solc.compile(JSON.stringify(input)));
  for (const e of compiled.errors || []) if (e.severity === 'error') throw new Error(e.formattedMessage);
  const C = compiled.contracts['corpus.sol'];
  const iface = (n) => new ethers.Interface(C[n].abi);
  await fund(A.caller);
  await fund(A.other);
  const deploy = async (name, args = []) => {
    const ctor = iface(name).encodeDeploy(args).slice(2);
    const code = C[name].evm.bytecode.object + ctor;
    const e = await step({ name: `deploy ${name}`, caller: A.caller, origin: A.caller, callee: A[name], code, input: code });
    if (e.status !== 'ok') throw new Error(`deploy ${name}: ${e.error}`);
  };
  const call = (name, fn, args = [], extra = {}) => step({
    name: `${name}.${fn}`, caller: extra.caller ?? A.caller, callee: A[name],
    input: iface(name).encodeFunctionData(fn, args).slice(2), ...extra,
  });
  const big = (2n ** 256n) - 1n, min = -(2n ** 255n), maxs = 2n ** 255n - 1n;
  for (const n of ['Arith', 'Store', 'Bytes', 'Fail', 'MathLib', 'UsesLib', 'Pre', 'Factory', 'Work']) await deploy(n);
  await deploy('Catcher', ['0x' + A.Fail]);
  await deploy('Token', ['Coin', 'CN', 10n ** 24n]);

  const uedges = [0n, 1n, 2n, 255n, 256n, 2n ** 64n - 1n, 2n ** 64n, 2n ** 128n + 7n, maxs, 2n ** 255n, big - 1n, big];
  for (const a of uedges) for (const b of uedges) await call('Arith', 'uops', [a, b]);
  const sedges = [0n, 1n, -1n, 2n, -2n, 7n, -7n, maxs, min, min + 1n, 2n ** 128n, -(2n ** 128n)];
  for (const a of sedges) for (const b of sedges) await call('Arith', 'sops', [a, b]);
  for (const x of [0n, 0x7fn, 0x80n, 0xffn, 0x8000n, 0x17fn, 2n ** 63n, 2n ** 127n, maxs, 2n ** 255n, big, 0x123456789abcdef0123456789abcdefn])
    await call('Arith', 'casts', [x]);
  for (const [a, b] of [[1n, 2n], [big, 1n], [maxs, maxs]]) await call('Arith', 'checkedAdd', [a, b]);
  for (const [a, b] of [[7n, 2n], [-7n, 2n], [1n, 0n], [min, -1n]]) await call('Arith', 'checkedDiv', [a, b]);
  for (const [b, e] of [[2n, 255n], [2n, 256n], [3n, 1000n], [big, big], [0n, 0n], [7n, 2n ** 200n]]) await call('Arith', 'power', [b, e]);

  await call('Store', 'put', ['0x' + A.other, 12345n]);
  await call('Store', 'balance', ['0x' + A.other]);
  await call('Store', 'setGrid', [3n, 4n, '0x' + 'ab'.repeat(32)]);
  await call('Store', 'grid', [3n, 4n]);
  await call('Store', 'push', [20n]);
  await call('Store', 'pop', []);
  await call('Store', 'sum', []);
  await call('Store', 'list', [5n]);
  await call('Store', 'list', [500n]);  // out of range: a panic
  await call('Store', 'add', ['first item']);
  await call('Store', 'add', ['a name longer than thirty-one bytes, stored in its own slots'], { caller: A.other });
  await call('Store', 'items', [1n]);
  await call('Store', 'setTitle', ['short']);
  await call('Store', 'setTitle', ['x'.repeat(100)]);
  await call('Store', 'title', []);
  await call('Store', 'setBlob', ['0x' + '00ff'.repeat(40)]);
  await call('Store', 'blob', []);
  await call('Store', 'many', [[1n, 2n, 3n, 2n ** 200n]]);
  await call('Store', 'clear', []);
  await call('Store', 'sum', []);

  await call('Bytes', 'concat', ['0x0102', '0x' + 'ee'.repeat(70)]);
  await call('Bytes', 'hashes', ['0x' + '5a'.repeat(33)]);
  await call('Bytes', 'slice', ['0x' + '0123456789'.repeat(10), 3n, 47n]);
  await call('Bytes', 'slice', ['0x0102', 1n, 5n]);  // out of range
  for (const i of [0n, 1n, 31n]) await call('Bytes', 'byteAt', ['0x' + '00112233445566778899aabbccddeeff'.repeat(2), i]);
  await call('Bytes', 'reverse', ['hello, world']);
  await call('Bytes', 'chain', ['0x' + '01'.repeat(32), 50n]);
  await call('Bytes', 'encodeAll', [255n, -300n, '0x' + A.other, true, '0xabcdef', 'text', [1n, 2n, big]]);

  await call('Fail', 'reason', [5n]);
  await call('Fail', 'reason', [50n]);
  await call('Fail', 'custom', [1n, 2n]);
  await call('Fail', 'panicIndex', [7n]);
  await call('Fail', 'bump', []);
  await call('Fail', 'bumpAndFail', []);
  await call('Fail', 'assertion', [false]);
  await call('Fail', 'outOfGas', [], { gas: '200000' });
  await call('Catcher', 'tryReason', [3n]);
  await call('Catcher', 'tryReason', [30n]);
  await call('Catcher', 'lastReason', []);
  await call('Catcher', 'tryCustom', [1n, 9n]);
  await call('Catcher', 'lastData', []);
  await call('Catcher', 'tryBump', []);
  await call('Catcher', 'bumpThenFail', []);
  await call('Catcher', 'staticWrite', []);
  await call('Catcher', 'limitedGas', []);
  await call('Catcher', 'lowLevel', [iface('Fail').encodeFunctionData('bump', [])]);
  await call('Catcher', 'lowLevel', ['0xdeadbeef']);
  await call('Catcher', 'caught', []);
  await call('Fail', 'counter', []);

  for (const x of [0n, 1n, 99n, 2n ** 128n, big]) await call('UsesLib', 'root', [x]);
  await call('UsesLib', 'append', [5n]);
  await call('UsesLib', 'append', [6n]);

  await call('Pre', 'digests', ['0x']);
  await call('Pre', 'digests', ['0x' + '61'.repeat(100)]);
  await call('Pre', 'identity', ['0x' + 'ab'.repeat(65)]);
  await call('Pre', 'modexp', ['0x03', '0x05', '0x07']);
  await call('Pre', 'modexp', ['0x' + 'ff'.repeat(40), '0x' + 'ee'.repeat(33), '0x' + 'dd'.repeat(40)]);
  await call('Pre', 'modexp', ['0x02', '0x', '0x']);
  await call('Pre', 'modexp', ['0x00', '0x00', '0x01']);
  await call('Pre', 'missing', []);

  await call('Factory', 'make', [77n]);
  await call('Factory', 'make', [78n]);
  await call('Factory', 'make2', [5n, '0x' + '11'.repeat(32)]);
  await call('Factory', 'predict', ['0x' + '11'.repeat(32), 5n]);
  await call('Factory', 'makeTwice', ['0x' + '22'.repeat(32)]);
  await call('Factory', 'send', ['0x' + 'dd'.repeat(20)], { value: '1000' });

  await call('Token', 'transfer', ['0x' + A.other, 500n]);
  await call('Token', 'transfer', ['0x' + A.caller, 501n], { caller: A.other });
  await call('Token', 'approve', ['0x' + A.other, 100n]);
  await call('Token', 'transferFrom', ['0x' + A.caller, '0x' + A.other, 60n], { caller: A.other });
  await call('Token', 'transferFrom', ['0x' + A.caller, '0x' + A.other, 60n], { caller: A.other });
  await call('Token', 'balanceOf', ['0x' + A.other]);
  await call('Token', 'name', []);

  await call('Work', 'loop', [300n]);
  await call('Work', 'hashChain', [40n]);
  await call('Work', 'fill', [0n, 30n]);
  await call('Work', 'fill', [10n, 30n]);
  await call('Work', 'sort', [[9n, 3n, 7n, 1n, 8n, 2n, 2n, 0n, big, 5n]]);
  await call('Work', 'sort', [Array.from({ length: 64 }, (_, i) => BigInt((i * 7919) % 97))]);

  // Raw programs for what solc rarely emits. p1(x) = PUSH1 x; the helpers build
  // "store the top at memory slot k" and "return n slots".
  const p1 = (x) => '60' + x.toString(16).padStart(2, '0');
  const p20 = (a) => '73' + a;
  const p2 = (x) => '61' + x.toString(16).padStart(4, '0');
  const keep = (k) => p2(k * 32) + '52';  // MSTORE at 32k
  const ret = (n) => p2(n * 32) + '5f' + 'f3';
  const raw = async (name, address, code, input = '', extra = {}) => {
    await setCode(address, code);
    return step({ name: `raw ${name}`, caller: A.caller, callee: address, input, ...extra });
  };
  const R = (n) => address(0x2000 + n);
  const envOps = ['30', '32', '33', '34', '36', '38', '3a', '3d', '41', '42', '43', '44', '45', '46', '47', '48', '58', '59', '5a'];
  await raw('environment', R(1), envOps.map((op, k) => op + keep(k)).join('') + ret(envOps.length), 'abcdef');
  // BLOCKHASH of 0 and of a huge height; EXTCODESIZE, EXTCODEHASH and a padded EXTCODECOPY of
  // itself, a contract, a fresh address and a precompile.
  let code = p1(0) + '40' + keep(0) + '7f' + 'ff'.repeat(32) + '40' + keep(1);
  let k = 2;
  for (const a of [R(2), A.Arith, '77'.padStart(40, '0'), '02'.padStart(40, '0')]) {
    code += p20(a) + '3b' + keep(k++) + p20(a) + '3f' + keep(k++);
  }
  code += p1(40) + p1(3) + p2(k * 32) + p20(A.Arith) + '3c';  // 40 bytes of Arith's code from 3
  await raw('block and code queries', R(2), code + ret(k + 2));
  // CALLCODE runs another program on this storage: it stores CALLER and ADDRESS.
  await setCode(R(3), '33' + p1(1) + '55' + '30' + p1(2) + '55' + '00');
  await raw('callcode', R(4), '5f5f5f5f5f' + p20(R(3)) + '5af2' + keep(0) + ret(1));
  // Logs with zero to four topics, from memory past what was touched.
  await raw('logs', R(5), p1(0xaa) + p1(0x40) + '53' + [0, 1, 2, 3, 4].map((n) =>
    Array.from({ length: n }, (_, i) => p1(i + 1)).join('') + p1(3) + p1(0x3f) + (0xa0 + n).toString(16)).join('') + '00');
  // A log inside a static call fails the call, not the caller.
  await setCode(R(6), '5f5fa000');
  await raw('static log', R(7), '5f5f5f5f' + p20(R(6)) + '5afa' + keep(0) + ret(1));
  // Memory far out, Keccak of a large range, MSIZE after it.
  await raw('memory', R(8), p1(7) + '62010000' + '52' + '6210000' + '0' + '5f20' + keep(0) + '59' + keep(1) + ret(2));
  // CREATE: code over 24576 bytes, code beginning 0xef, and init code over 49152 bytes.
  const initReturning = (size, first) => p1(first) + '5f53' + '62' + size.toString(16).padStart(6, '0') + '5ff3';
  const create = (init) => {
    const b = Buffer.from(init, 'hex');
    let c = '';
    for (let i = 0; i < b.length; i++) c += p1(b[i]) + p1(i) + '53';
    return c + p1(b.length) + '5f5ff0';
  };
  await raw('create too large', R(9), create(initReturning(24577, 0)) + keep(0) + ret(1));
  await raw('create 0xef', R(10), create(initReturning(1, 0xef)) + keep(0) + ret(1));
  await raw('create ok', R(11), create(initReturning(100, 0x5b)) + '3b' + keep(0) + ret(1));
  await raw('initcode too large', R(12), '62' + (49153).toString(16).padStart(6, '0') + '5f5ff0' + keep(0) + ret(1));
  // Precompiles with too little gas fail inside; the caller goes on.
  await raw('precompile out of gas', R(13), p1(64) + '5f' + p1(64) + '5f' + p1(2) + p1(70) + 'fa' + keep(0) + '3d' + keep(1) + ret(2));
  // RETURNDATACOPY past what the last call returned fails the frame.
  await setCode(R(14), p1(5) + '5f52' + p1(32) + '5ff3');
  await raw('returndatacopy past the end', R(15), '5f5f5f5f' + p20(R(14)) + '5afa50' + p1(33) + '5f5f3e00');
  // Recursion until the depth limit or the gas ends, at two gas budgets; each frame returns
  // its call's flag plus one.
  const recurse = '5f5f5f5f5f305af1' + p1(1) + '01' + '5f52' + p1(32) + '5ff3';
  await raw('recursion, much gas', R(16), recurse);
  await raw('recursion, less gas', R(16), recurse, '', { gas: '10000000' });
  // SELFDESTRUCT to a cold address (last: the reference removes the account).
  await raw('selfdestruct', R(17), p1(0x99) + 'ff');
  fs.writeFileSync(outPath, JSON.stringify(out));
} else if (mode === 'pairs') {
  const [opList, countText, seedText, outPath] = rest;
  const count = Number(countText);
  let seed = BigInt(seedText) | 1n;
  const rand64 = () => { seed ^= seed << 13n; seed &= (1n << 64n) - 1n; seed ^= seed >> 7n; seed ^= seed << 17n; seed &= (1n << 64n) - 1n; return seed; };
  const edges = [0n, 1n, 2n, 31n, 32n, 255n, 256n, 2n ** 255n, 2n ** 255n - 1n, 2n ** 256n - 1n, 2n ** 256n - 2n, 2n ** 64n, 2n ** 128n - 1n];
  const operand = () => {
    const k = Number(rand64() % 8n);
    if (k === 0) return edges[Number(rand64() % BigInt(edges.length))];
    if (k === 1) return rand64() % 300n;  // shift amounts, byte indexes, small exponents
    if (k === 2) return 2n ** 256n - (rand64() % 1000n) - 1n;  // small negatives
    let v = 0n;
    const limbs = 1 + Number(rand64() % 4n);
    for (let i = 0; i < limbs; i++) v = (v << 64n) | rand64();
    return v;
  };
  for (const opHex of opList.split(',')) {
    const op = parseInt(opHex, 16);
    const arity = [0x08, 0x09].includes(op) ? 3 : [0x15, 0x19].includes(op) ? 1 : 2;
    const stride = 32 * arity;
    // The loop: for each operand group at offset i, push the operands (first on top), apply
    // the opcode and store the result at (i / stride) * 32; then return all of memory.
    const loads = [];
    for (let k = arity - 1; k >= 0; k--) {
      const depth = arity - 1 - k;  // operands already pushed
      loads.push(0x80 + depth, 0x60, 32 * k, 0x01, 0x35);  // DUPn(i) PUSH1 32k ADD CALLDATALOAD
    }
    const body = [0x5b, 0x80, 0x36, 0x11, 0x15, 0x60, 0 /* end */, 0x57, ...loads, op,
      0x81, 0x60, stride, 0x90, 0x04, 0x60, 5, 0x1b, 0x52, 0x60, stride, 0x01, 0x60, 1, 0x56];
    const code = [0x5f, ...body];
    code[1 + 6] = code.length;
    code.push(0x5b, 0x59, 0x5f, 0xf3);
    const codeHex = Buffer.from(code).toString('hex');
    const callee = ('c0de' + opHex).padStart(40, '0');
    await setCode(callee, codeHex);
    const batch = 1000;
    for (let done = 0; done < count; done += batch) {
      let data = '';
      for (let i = 0; i < Math.min(batch, count - done); i++) for (let k = 0; k < arity; k++) data += word(operand());
      await step({ name: `op ${opHex} batch ${done / batch}`, caller: 'ca11e7'.padStart(40, '0'), callee, input: data });
    }
  }
  fs.writeFileSync(outPath, JSON.stringify(out));
} else {
  throw new Error('mode must be corpus or pairs');
}
