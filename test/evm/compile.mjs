// Compiles a Solidity file with npm solc at the Shanghai rules and writes, per contract, its
// ABI, init code and runtime code as hex.
//   node compile.mjs <npm dir> <file.sol> <out.json>
import fs from 'fs';
import path from 'path';
import { createRequire } from 'module';
const [npm, sol, outPath] = process.argv.slice(2);
const solc = createRequire(import.meta.url)(path.join(npm, 'node_modules/solc'));
const input = {
  language: 'Solidity', sources: { [path.basename(sol)]: { content: fs.readFileSync(sol, 'utf8') } },
  settings: {
    evmVersion: 'shanghai', optimizer: { enabled: true, runs: 200 },
    libraries: { [path.basename(sol)]: { MathLib: '0x' + '00'.repeat(19) + '01' } },
    outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
  },
};
const out = JSON.parse(solc.compile(JSON.stringify(input)));
for (const e of out.errors || []) if (e.severity === 'error') { console.error(e.formattedMessage); process.exit(1); }
const result = {};
for (const [name, c] of Object.entries(out.contracts[path.basename(sol)])) {
  result[name] = { abi: c.abi, bytecode: c.evm.bytecode.object, runtime: c.evm.deployedBytecode.object };
}
fs.writeFileSync(outPath, JSON.stringify(result));
