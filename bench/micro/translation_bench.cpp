// Translation lookup: the record of a semantic method in a registry holding the default
// translations, the lookup every translated capability call makes, found and missed.
#include "routing/capability_translation/defaults.hpp"
#include "routing/capability_translation/registry.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace translation = halvex::capability_translation;

const translation::TranslationRegistry& default_registry() {
  static const translation::TranslationRegistry registry = [] {
    translation::TranslationRegistry loaded;
    translation::load_default_translations(loaded, "bench", translation::EnvView{});
    return loaded;
  }();
  return registry;
}

void BM_FindTranslation(benchmark::State& state, std::string semantic) {
  const auto& registry = default_registry();
  for (auto _ : state) {
    const auto* found = registry.find(semantic);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK_CAPTURE(BM_FindTranslation, found, std::string("crypto.sign"));
BENCHMARK_CAPTURE(BM_FindTranslation, missed, std::string("bench.sign"));

// What a capability call does with the record it found: it copies it out of the locked registry.
void BM_FindAndCopyTranslation(benchmark::State& state) {
  const auto& registry = default_registry();
  const std::string semantic = "crypto.sign";
  for (auto _ : state) {
    std::optional<translation::CapabilityTranslation> copy;
    if (const auto* found = registry.find(semantic)) copy = *found;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FindAndCopyTranslation);

}  // namespace
