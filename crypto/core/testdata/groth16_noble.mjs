// The Groth16 equation e(A, B) = e(alpha, beta)·e(IC0 + sum x_i·IC_i, gamma)·e(C, delta)
// checked with @noble/curves on snarkjs-format files: argv = npm dir, vk, public, proof.
import { readFileSync } from 'node:fs';
const { bls12_381: bls } = await import(process.argv[2] + '/node_modules/@noble/curves/bls12-381.js');
const [vk, pub, pr] = process.argv.slice(3).map((f) => JSON.parse(readFileSync(f, 'utf8')));
const { Fp2, Fp12 } = bls.fields;
const g1 = (p) => bls.G1.Point.fromAffine({ x: BigInt(p[0]), y: BigInt(p[1]) });
const f2 = (c) => Fp2.fromBigTuple([BigInt(c[0]), BigInt(c[1])]);
const g2 = (p) => bls.G2.Point.fromAffine({ x: f2(p[0]), y: f2(p[1]) });
let x = g1(vk.IC[0]);
pub.forEach((s, i) => { if (BigInt(s)) x = x.add(g1(vk.IC[i + 1]).multiply(BigInt(s))); });
const lhs = bls.pairing(g1(pr.pi_a), g2(pr.pi_b));
const rhs = Fp12.mul(Fp12.mul(bls.pairing(g1(vk.vk_alpha_1), g2(vk.vk_beta_2)), bls.pairing(x, g2(vk.vk_gamma_2))), bls.pairing(g1(pr.pi_c), g2(vk.vk_delta_2)));
console.log(Fp12.eql(lhs, rhs) ? 'VALID' : 'INVALID');
