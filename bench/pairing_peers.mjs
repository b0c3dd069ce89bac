// Times @noble/curves and mcl-wasm on one core: pairing, BLS sign (hash to G1 and multiply)
// and verify (two Miller loops and one final exponentiation). Prints
// "<peer> <op> <median ops/s> <min ops/s> <max ops/s>" for five batches of each.
const dir = process.argv[2];
const { bls12_381: bls } = await import(dir + '/node_modules/@noble/curves/bls12-381.js');
const mcl = (await import(dir + '/node_modules/mcl-wasm/dist/index.js')).default ??
    (await import(dir + '/node_modules/mcl-wasm/dist/index.js'));

function rate(fn, minMs = 300) {
  const rates = [];
  for (let rep = 0; rep < 5; rep++) {
    let n = 0;
    const t0 = performance.now();
    let t = t0;
    while (t - t0 < minMs) { fn(); n++; t = performance.now(); }
    rates.push(n * 1000 / (t - t0));
  }
  rates.sort((a, b) => a - b);
  return rates;
}
function print(peer, op, r) {
  console.log(`${peer} ${op} ${r[2].toFixed(1)} ${r[0].toFixed(1)} ${r[4].toFixed(1)}`);
}

const msg = new TextEncoder().encode('benchmark message');
{
  const P = bls.G1.Point.BASE.multiply(12345n), Q = bls.G2.Point.BASE.multiply(67890n);
  print('noble', 'pairing', rate(() => bls.pairing(P, Q)));
  const { secretKey, publicKey } = bls.shortSignatures.keygen();
  print('noble', 'sign', rate(() => bls.shortSignatures.sign(bls.shortSignatures.hash(msg), secretKey)));
  const sig = bls.shortSignatures.sign(bls.shortSignatures.hash(msg), secretKey);
  print('noble', 'verify', rate(() => bls.shortSignatures.verify(sig, bls.shortSignatures.hash(msg), publicKey)));
}
{
  await mcl.init(mcl.BLS12_381);
  mcl.setMapToMode(mcl.IRTF);
  const P = mcl.mul(mcl.hashAndMapToG1('p'), new mcl.Fr()), Q0 = new mcl.G2();
  const g1 = mcl.hashAndMapToG1('g1');
  const g2 = mcl.hashAndMapToG2('g2');
  print('mcl', 'pairing', rate(() => mcl.pairing(g1, g2)));
  const sk = new mcl.Fr(); sk.setByCSPRNG();
  const pk = mcl.mul(g2, sk);
  print('mcl', 'sign', rate(() => mcl.mul(mcl.hashAndMapToG1(msg), sk)));
  const sig = mcl.mul(mcl.hashAndMapToG1(msg), sk);
  const ng2 = mcl.neg(g2);
  print('mcl', 'verify', rate(() => {
    const h = mcl.hashAndMapToG1(msg);
    const e = mcl.finalExp(mcl.mul(mcl.millerLoop(sig, ng2), mcl.millerLoop(h, pk)));
    if (!e.isOne()) throw new Error('mcl verify failed');
  }));
}
