// R's own uniform generator as a source for the simplex sampler.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "simplex/unit_simplex.h"

namespace quillmere::r {

// Loads and saves .Random.seed with GetRNGstate/PutRNGstate, which may raise
// R errors (a corrupt .Random.seed): those surface as r::Unwind, so the C++
// frames close before R's error goes on.  Keeps a copy of the seed it loaded,
// for replay.  Use on R's thread only.
class RUniformSource final : public UniformSource {
 public:
  void load() override;
  void draw(std::span<double> into) override;
  void save() override;
  void replay(std::uint64_t draws) override;

 private:
  std::vector<int> start_;
};

}  // namespace quillmere::r
