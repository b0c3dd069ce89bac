/* The benchmark kernels in C, the native side of lorvic_bench; built with clang -O2. Each
   matches the WebAssembly kernel of the same name operation for operation. */
#include <stdint.h>

/* Each call spawns two more without remembering results, so the work grows exponentially: n = 5
   makes 15 calls and returns 5. Any n below 2, negatives included, comes back unchanged, and 46 is
   the largest n whose result fits in int32_t. */
int32_t lorvic_kernel_fib(int32_t n) {
  return n < 2 ? n : lorvic_kernel_fib(n - 1) + lorvic_kernel_fib(n - 2);
}

int64_t lorvic_kernel_loop(int32_t n) {
  int64_t s = 0;
  for (int32_t i = 0; i < n; ++i) {
    /* Unsigned, so u * u wraps modulo 2^32; as int32_t the square would overflow from i = 46341
       on. */
    uint32_t u = (uint32_t)i;
    s += (int64_t)(uint64_t)((u * u) ^ (u >> 3));
  }
  return s;
}

uint32_t lorvic_kernel_hash(uint8_t* m, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) m[i] = (uint8_t)(i * 31 + (i >> 7));
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ m[i]) * 16777619u;
  return h;
}

/* Restores the max-heap below root, given that both child subtrees are heaps already. end is the
   last valid index, inclusive. */
static void sift(int32_t* a, int32_t root, int32_t end) {
  for (;;) {
    int32_t child = root * 2 + 1;
    if (child > end) return;
    int32_t sw = root;
    if (a[sw] < a[child]) sw = child;
    if (child + 1 <= end && a[sw] < a[child + 1]) sw = child + 1;
    if (sw == root) return;
    int32_t t = a[root];
    a[root] = a[sw];
    a[sw] = t;
    root = sw;
  }
}

int32_t lorvic_kernel_heapsort(int32_t* a, int32_t n) {
  uint32_t x = 12345;
  for (int32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    a[i] = (int32_t)(x >> 1);
  }
  /* Starts at the last parent (n = 10 gives 4, whose child is 9) and goes down, so sift finds the
     subtrees already ordered. */
  for (int32_t i = (n - 2) / 2; i >= 0; --i) sift(a, i, n - 1);
  for (int32_t i = n - 1; i > 0; --i) {
    int32_t t = a[0];
    a[0] = a[i];
    a[i] = t;
    sift(a, 0, i - 1);
  }
  return a[0] ^ a[n / 2] ^ a[n - 1];
}

int32_t lorvic_kernel_mandel(int32_t w, int32_t h, int32_t max) {
  int32_t count = 0;
  for (int32_t y = 0; y < h; ++y) {
    double ci = (double)y * 2.0 / (double)h - 1.0;
    for (int32_t x = 0; x < w; ++x) {
      double cr = (double)x * 3.0 / (double)w - 2.0;
      double zr = 0, zi = 0;
      int32_t it = 0;
      while (it < max && !(zr * zr + zi * zi > 4.0)) {
        /* t holds the new real part back, because zi must still be computed from the old zr. */
        double t = zr * zr - zi * zi + cr;
        zi = 2.0 * zr * zi + ci;
        zr = t;
        ++it;
      }
      count += it;
    }
  }
  return count;
}
