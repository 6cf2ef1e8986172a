/*
 * Adapts the Blu-ray reader to the scanner's disc interface: the opener hands each opened reader
 * to a ReaderDisc, which owns it and forwards both queries.
 */
#include "library/ScannedDisc.h"

namespace marquelle {
namespace {

class ReaderDisc final : public ScannedDisc {
 public:
  explicit ReaderDisc(std::unique_ptr<BlurayDiscReader> reader) : reader_(std::move(reader)) {}
  std::vector<BlurayTitleInfo> titles(std::uint32_t minTitleLengthSeconds) override {
    return reader_->getTitles(minTitleLengthSeconds);
  }
  std::int32_t mainTitle() override { return reader_->mainTitle(); }

 private:
  std::unique_ptr<BlurayDiscReader> reader_;
};

}  // namespace

std::unique_ptr<ScannedDisc> BlurayDiscOpener::open(const std::string& folder) {
  auto reader = BlurayDiscReader::open(folder);
  // A ReaderDisc calls its reader without checking it, so it must never receive null.
  if (!reader) return nullptr;
  return std::make_unique<ReaderDisc>(std::move(reader));
}

}  // namespace marquelle
