// ethers v6 as the ABI oracle of abi_test.cc: for every case the encoding of the values with
// AbiCoder, and the decoding of that encoding in the codec's text form; for every event case the
// topics and data of encodeEventLog and their decoding.
//   node abi_oracle.mjs <npm dir> <cases.json> <out.json>
import fs from 'fs';
import path from 'path';
const [npm, inPath, outPath] = process.argv.slice(2);
const ethers = await import(path.join(npm, 'node_modules/ethers/lib.esm/index.js'));
const coder = ethers.AbiCoder.defaultAbiCoder();

// ethers values in the codec's text form: integers as decimal text, addresses in lower case,
// bytes as hex without "0x", tuples and arrays as arrays.
function norm(type, v) {
  if (type.baseType === 'array') return Array.from(v).map((x) => norm(type.arrayChildren, x));
  if (type.baseType === 'tuple') return type.components.map((c, i) => norm(c, v[i]));
  if (type.type.startsWith('uint') || type.type.startsWith('int')) return v.toString();
  if (type.type === 'address') return v.toLowerCase();
  if (type.type.startsWith('bytes')) return v.slice(2);
  return v;
}

const cases = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const out = { values: [], events: [] };
for (const c of cases.values) {
  const types = c.types.map((t) => ethers.ParamType.from(t));
  try {
    const enc = coder.encode(types, c.values);
    const dec = coder.decode(types, enc);
    out.values.push({ encoded: enc.slice(2), decoded: types.map((t, i) => norm(t, dec[i])) });
  } catch (e) {
    out.values.push({ error: String(e.shortMessage || e.message) });
  }
}
for (const c of cases.events) {
  const iface = new ethers.Interface(c.abi);
  const ev = iface.getEvent(c.name);
  const log = iface.encodeEventLog(ev, c.values);
  const dec = iface.decodeEventLog(ev, log.data, log.topics);
  out.events.push({
    topics: log.topics.map((t) => t.slice(2)), data: log.data.slice(2),
    decoded: ev.inputs.map((p, i) => (p.indexed && (p.isTuple() || p.isArray() || p.type === 'string' || p.type === 'bytes')) ? dec[i].hash.slice(2) : norm(p, dec[i])),
  });
}
fs.writeFileSync(outPath, JSON.stringify(out));
