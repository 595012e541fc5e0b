// A small program whose signed copies the signature tests inspect. The text
// below is where the tampered copy differs from what was signed.
#include <cstdio>

int main() {
  std::puts("VelmoTrustFixture");
  return 0;
}
