// One RPC message: the protobuf header and the encoded body. A decoded frame's
// body is a view into the frame's own storage (nothing is copied).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "drovan/codec/proto/header.pb.h"

namespace drovan {

using Header = ::proto::Header;

class Message {
 public:
  Header header;

  std::string_view Data() const { return std::string_view(storage_).substr(dataOff_, dataLen_); }
  void SetData(std::string body) {
    storage_ = std::move(body);
    dataOff_ = 0;
    dataLen_ = storage_.size();
  }
  // The frame storage the decoder fills; the body is [off, off+len) of it.
  std::string& Storage() { return storage_; }
  void SetDataRange(std::size_t off, std::size_t len) {
    dataOff_ = off;
    dataLen_ = len;
  }
  // Header cleared, body emptied (storage kept).
  void Reset() {
    header.Clear();
    storage_.clear();
    dataOff_ = dataLen_ = 0;
  }

 private:
  std::string storage_;
  std::size_t dataOff_ = 0;
  std::size_t dataLen_ = 0;
};

// Header helpers: an absent key reads as "".
std::string GetMeta(const Header& h, const std::string& key);
bool MetaIsExist(const Header& h, const std::string& key);
void SetMeta(Header& h, const std::string& key, const std::string& value);

}  // namespace drovan
