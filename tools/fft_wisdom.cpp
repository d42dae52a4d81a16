// Measures the real transforms' plans on this machine and writes them as the
// stored wisdom of its machine kind, a C++ source fragment for
// src/synthesis/fft_wisdom.inc:
//
//   build/bench/fft_wisdom [MAX_N] > src/synthesis/fft_wisdom.inc
//
// MAX_N (default 131072) is the longest transform measured. Plans are chosen
// by timing, so run it on an idle machine of the kind it is for; the result is
// then fixed and every process on that kind rebuilds the same plans from it.
// The fragment holds one machine kind: to keep the wisdom of several kinds,
// merge the entries of their fragments by hand.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fftw3.h>

#include "fft.hpp"

int main(int argc, char** argv) {
  const uint64_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 131072;
  const std::string wisdom = brontide::measure_transform_wisdom(max_n);
  const std::string kind = brontide::transform_machine_kind();
  std::printf("// The stored plans of the real transforms, made by tools/fft_wisdom.cpp on\n");
  std::printf("// a machine of kind %s with %s, lengths up to %llu. Generated: do not edit.\n", kind.c_str(),
              fftwf_version, static_cast<unsigned long long>(max_n));
  std::printf("#pragma once\nnamespace brontide {\nstruct StoredWisdom {\n  const char* kind;\n");
  std::printf("  const char* fftw_version;\n");
  std::printf("  unsigned long long max_length;  // every fast length up to this one is covered\n");
  std::printf("  const char* text;\n};\n");
  std::printf("inline constexpr StoredWisdom kStoredWisdom[] = {\n    {\"%s\", \"%s\", %lluULL,\n     R\"wisdom(%s)wisdom\"},\n};\n",
              kind.c_str(), fftwf_version, static_cast<unsigned long long>(max_n), wisdom.c_str());
  std::printf("}  // namespace brontide\n");
  return 0;
}
