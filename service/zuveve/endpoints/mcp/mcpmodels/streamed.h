// Records of a long list in a NAS reply, read while the reply is parsed.
#pragma once

#include "pkg/nas/webif.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace mcpmodels {

// The records of one array member of a JSON reply, decoded one at a time
// while the reply is parsed (hand Stream() to the request): a long list is
// never held as one JSON tree. The first element that does not decode ends
// the decoding, and Take() raises its failure; a member named again starts
// over, as the last occurrence counts in a reply decoded whole.
template <typename T>
class StreamedRecords {
 public:
  using Decode = T (*)(const nlohmann::json&);

  StreamedRecords(std::string member, Decode decode) {
    stream_.member = std::move(member);
    stream_.restart = [this] {
      records_.clear();
      failure_ = nullptr;
    };
    stream_.each = [this, decode](nlohmann::json&& e) {
      if (failure_) return;
      try {
        records_.push_back(decode(e));
      } catch (...) {
        failure_ = std::current_exception();
      }
    };
  }
  StreamedRecords(const StreamedRecords&) = delete;
  StreamedRecords& operator=(const StreamedRecords&) = delete;

  nas::ArrayStream* Stream() { return &stream_; }
  // Whether the member came through Stream() (else the reply's tree holds
  // it: absent, or not a list).
  bool Streamed() const { return stream_.streamed; }
  // The records read, or the first element's failure raised.
  std::vector<T> Take() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(records_);
  }

 private:
  nas::ArrayStream stream_;
  std::vector<T> records_;
  std::exception_ptr failure_;
};

}  // namespace mcpmodels
