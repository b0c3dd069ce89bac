// Independent check of BLS12-381 against @noble/curves (pairings also against mcl-wasm): reads cases written by the C++ test
// (argv[3]) and prints one line per mismatch, then "noble-sigs <json>" with noble's own
// signatures for the C++ side to verify, then "checked <n>".
import { readFileSync } from 'node:fs';
const { bls12_381: bls } = await import(process.argv[2] + '/node_modules/@noble/curves/bls12-381.js');
const mclMod = await import(process.argv[2] + '/node_modules/mcl-wasm/dist/index.js');
const mcl = mclMod.default ?? mclMod;
await mcl.init(mcl.BLS12_381);
mcl.setETHserialization(true);  // big-endian, each Fp2 as c1 then c0
const cases = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const hex = (u) => Buffer.from(u).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const fp = (x) => x.toString(16).padStart(96, '0');
let checked = 0;
const fail = (what) => console.log('FAIL ' + what);

for (const c of cases.h2c) {
  const P = bls.G1.hashToCurve(unhex(c.msg), { DST: c.dst });
  if (hex(P.toBytes(true)) !== c.point) fail(`h2c ${c.msg} ${c.dst}: noble ${hex(P.toBytes(true))} ours ${c.point}`);
  checked++;
}
for (const c of cases.m2c) {
  const P = bls.G1.mapToCurve(BigInt('0x' + c.u));
  if (hex(P.toBytes(true)) !== c.point) fail(`map_to_curve ${c.u}: noble ${hex(P.toBytes(true))} ours ${c.point}`);
  checked++;
}
const S = bls.shortSignatures;
const nobleSigs = [];
for (const c of cases.sigs) {
  const sk = unhex(c.sk), msg = unhex(c.msg);
  const H = S.hash(msg);
  const pk = S.getPublicKey(sk);
  if (hex(pk.toBytes(true)) !== c.pk) fail(`pk compressed ${c.sk}`);
  if (hex(pk.toBytes(false)) !== c.pku) fail(`pk uncompressed ${c.sk}`);
  const sig = S.sign(H, sk);
  if (hex(sig.toBytes(false)) !== c.sig) fail(`sig uncompressed ${c.msg}`);
  if (hex(sig.toBytes(true)) !== c.sigc) fail(`sig compressed ${c.msg}`);
  if (!S.verify(unhex(c.sigc), H, unhex(c.pk))) fail(`our signature refused ${c.msg}`);
  const G1 = bls.G1.Point;
  if (!S.verify(G1.fromBytes(unhex(c.sig)), H, bls.G2.Point.fromBytes(unhex(c.pku)))) fail(`our uncompressed signature refused ${c.msg}`);
  if (S.verify(unhex(c.sigc), S.hash(unhex(c.msg + '00')), unhex(c.pk))) fail(`signature verifies for another message ${c.msg}`);
  nobleSigs.push({ sk: c.sk, msg: c.msg, sig: hex(sig.toBytes(false)) });
  checked++;
}
for (const c of cases.pair) {
  const e = bls.pairing(bls.G1.Point.fromBytes(unhex(c.p)), bls.G2.Point.fromBytes(unhex(c.q)));
  let s = '';
  for (const f6 of [e.c0, e.c1]) for (const f2 of [f6.c0, f6.c1, f6.c2]) s += fp(f2.c0) + fp(f2.c1);
  if (s !== c.e) fail(`pairing ${c.p}`);
  const p = new mcl.G1(); p.deserializeHexStr(c.p);
  const q = new mcl.G2(); q.deserializeHexStr(c.q);
  const m = mcl.pairing(p, q).serializeToHexStr();
  let ms = '';
  for (let i = 0; i < 12; i += 2) ms += m.slice(96 * (i + 1), 96 * (i + 2)) + m.slice(96 * i, 96 * (i + 1));
  if (ms !== c.e) fail(`mcl pairing ${c.p}`);
  checked++;
}
console.log('noble-sigs ' + JSON.stringify(nobleSigs));
console.log('checked ' + checked);
