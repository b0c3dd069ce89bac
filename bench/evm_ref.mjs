// @ethereumjs/evm on the benchmark's workloads: runs `calls` calls of one workload on the
// runtime code given, at the Shanghai rules, and prints the seconds of the call loop alone, the
// gas it spent and the number of calls as JSON.
//   node evm_ref.mjs <npm dir> <runtime code hex> <calls> <input hex>...
// Several inputs are used in turn (the storage workload writes new slots with each).
import path from 'path';
const [npm, codeHex, callsText, ...inputs] = process.argv.slice(2);
const mod = (n) => path.join(npm, 'node_modules', n);
const { createEVM } = await import(mod('@ethereumjs/evm/dist/esm/index.js'));
const { Common, Mainnet, Hardfork } = await import(mod('@ethereumjs/common/dist/esm/index.js'));
const { createAddressFromString, hexToBytes } = await import(mod('@ethereumjs/util/dist/esm/index.js'));
const common = new Common({ chain: Mainnet, hardfork: Hardfork.Shanghai });
const removed = [1, 6, 7, 8, 9].map((i) => ({ address: '0x' + i.toString(16).padStart(40, '0') }));
const evm = await createEVM({ common, customPrecompiles: removed });
const callee = createAddressFromString('0x' + '1111'.padStart(40, '0'));
const caller = createAddressFromString('0x' + 'ca11e7'.padStart(40, '0'));
await evm.stateManager.putCode(callee, hexToBytes('0x' + codeHex));
const data = inputs.map((h) => hexToBytes('0x' + h));
const calls = Number(callsText);
let gas = 0n;
const t0 = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  const r = await evm.runCall({ to: callee, caller, data: data[i % data.length], gasLimit: 4294967295n });
  if (r.execResult.exceptionError) throw new Error(String(r.execResult.exceptionError.error));
  gas += r.execResult.executionGasUsed;
}
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
console.log(JSON.stringify({ seconds, gas: gas.toString(), calls }));
