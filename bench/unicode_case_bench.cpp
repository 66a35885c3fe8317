// Case folding as search uses it: every searched message passes through it
// once per search. Texts of 64 KiB, the size of a large pasted file.

#include "base/unicode_case.h"

#include <benchmark/benchmark.h>

#include <string>

namespace tavrin {
namespace {

std::string repeated(const std::string& piece) {
  std::string text;
  while (text.size() < 64 * 1024) text += piece;
  return text;
}

void fold(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(unicode_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_FoldEnglish(benchmark::State& state) {
  static const std::string text = repeated("The Quick Brown Fox Jumps Over The Lazy Dog. ");
  fold(state, text);
}
BENCHMARK(BM_FoldEnglish);

void BM_FoldChinese(benchmark::State& state) {
  static const std::string text = repeated("机器学习笔记，今天讨论了模型的训练方法。");
  fold(state, text);
}
BENCHMARK(BM_FoldChinese);

void BM_FoldMixedScripts(benchmark::State& state) {
  static const std::string text = repeated("TIẾNG VIỆT ƠƯ ΑΘΗΝΑ ПРИВЕТ Straße 学习 ");
  fold(state, text);
}
BENCHMARK(BM_FoldMixedScripts);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
