// R's own uniform generator as a source for the simplex sampler.
#pragma once

#include "simplex/unit_simplex.h"

namespace quillmere::r {

// Loads and saves .Random.seed with GetRNGstate/PutRNGstate, which may raise
// R errors (a corrupt .Random.seed): those surface as r::Unwind, so the C++
// frames close before R's error goes on.  Use on R's thread only.
class RUniformSource final : public UniformSource {
 public:
  void load() override;
  double draw() override;
  void save() override;
};

}  // namespace quillmere::r
