// What input from outside costs the thread that reads it: velmo-host cutting one long line
// out of its input (read in 64 KiB pieces, as the host reads stdin), and the XML reader on
// documents at and past its bounds. Time per byte should stay flat as the line grows; a
// refused document should cost no more than counting its bytes.

#include <benchmark/benchmark.h>

#include <string>

#include "examples/velmo-host/lineReader.h"
#include "platform/xml/documentBounds.h"
#include "platform/xml/xmlDocument.h"

namespace {

using namespace velmo;

void BM_HostLine(benchmark::State& state) {
  const std::size_t length = std::size_t(state.range(0)) << 20;
  const std::string piece(65536, 'x');
  std::size_t lines = 0, overlong = 0;
  for (auto _ : state) {
    examples::LineReader reader([&](const std::string&) { ++lines; }, [&] { ++overlong; });
    for (std::size_t fed = 0; fed < length; fed += piece.size()) reader.feed(piece);
    reader.feed("\nAdd 1 2\n");
  }
  benchmark::DoNotOptimize(lines + overlong);
  state.SetBytesProcessed(int64_t(length) * state.iterations());
}
// Up to the bound the line is kept; past it, skipped.
BENCHMARK(BM_HostLine)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_HostShortLines(benchmark::State& state) {
  std::string piece;
  while (piece.size() < 65536 - 16) piece += "Add 1 2\n";
  std::size_t lines = 0;
  for (auto _ : state) {
    examples::LineReader reader([&](const std::string&) { ++lines; }, [] {});
    for (int i = 0; i < 256; ++i) reader.feed(piece);
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(int64_t(piece.size()) * 256 * state.iterations());
}
BENCHMARK(BM_HostShortLines)->Unit(benchmark::kMillisecond);

const std::string kHead = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";

std::string attributes(std::size_t count) {
  std::string doc = kHead + "<info><auth";
  for (std::size_t i = 0; i < count; ++i) doc += " a" + std::to_string(i) + "=''";
  return doc + ">x</auth></info>";
}

std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

void readDocument(benchmark::State& state, const std::string& doc, bool expectRead) {
  for (auto _ : state) {
    xml::ReadError error;
    const bool read = xml::XmlDocument::read(doc, error).has_value();
    if (read != expectRead) {
      state.SkipWithError(("unexpected outcome: " + error.message).c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(doc.size()) * state.iterations());
  state.SetLabel(std::to_string(doc.size()) + " bytes");
}

void BM_XmlAuthInfo(benchmark::State& state) {
  readDocument(state, kHead + "<info><auth>bob</auth><cb>Y</cb><cbport>5000</cbport><cbaport>5001</cbaport></info>",
               true);
}
BENCHMARK(BM_XmlAuthInfo)->Unit(benchmark::kMicrosecond);

// The worst within the bounds: all attributes on one element, every tag, the deepest nesting,
// the largest text.
void BM_XmlAttributesAtTheBound(benchmark::State& state) {
  readDocument(state, attributes(xml::kMaxAttributes), true);
}
BENCHMARK(BM_XmlAttributesAtTheBound)->Unit(benchmark::kMicrosecond);

void BM_XmlNamespacesAtTheBound(benchmark::State& state) {
  std::string open;
  for (std::size_t i = 0; i < xml::kMaxAttributes; ++i)
    open += " xmlns:n" + std::to_string(i) + "='u" + std::to_string(i) + "'";
  readDocument(state, kHead + "<info" + open + ">" + repeated("<n0:a/>", xml::kMaxMarkup - 4) + "</info>", true);
}
BENCHMARK(BM_XmlNamespacesAtTheBound)->Unit(benchmark::kMicrosecond);

void BM_XmlTagsAtTheBound(benchmark::State& state) {
  readDocument(state, kHead + "<info>" + repeated("<a/>", xml::kMaxMarkup - 3) + "</info>", true);
}
BENCHMARK(BM_XmlTagsAtTheBound)->Unit(benchmark::kMicrosecond);

void BM_XmlLargestText(benchmark::State& state) {
  readDocument(state, kHead + "<info><v>" + std::string(xml::kMaxDocumentBytes - 100, 'x') + "</v></info>", true);
}
BENCHMARK(BM_XmlLargestText)->Unit(benchmark::kMicrosecond);

void BM_XmlEntitiesInLargestText(benchmark::State& state) {
  readDocument(state, kHead + "<info><v>" + repeated("&amp;", (xml::kMaxDocumentBytes - 100) / 5) + "</v></info>",
               true);
}
BENCHMARK(BM_XmlEntitiesInLargestText)->Unit(benchmark::kMicrosecond);

// Past the bounds: refused after counting.
void BM_XmlRefused7000Attributes(benchmark::State& state) { readDocument(state, attributes(7000), false); }
BENCHMARK(BM_XmlRefused7000Attributes)->Unit(benchmark::kMicrosecond);

void BM_XmlRefused105000AttributesIn1MiB(benchmark::State& state) {
  readDocument(state, attributes(105000).substr(0, xml::kMaxDocumentBytes), false);
}
BENCHMARK(BM_XmlRefused105000AttributesIn1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
