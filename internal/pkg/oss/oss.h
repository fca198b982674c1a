// Object-storage upload: one signed HTTP PUT per object (header signature, version 1:
// "OSS " access key id ":" base64 HMAC-SHA1 of verb, content MD5, content type, date and
// resource). The secret appears only inside the signature.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/runtime/error.h"

namespace oss {

class Oss {
 public:
  Oss() = default;
  Oss(std::string accessKeyID, std::string accessKeySecret, std::string domain, std::string bucket);

  // PUTs `content` as `key` of the bucket (2 s for the whole exchange); gives the object's
  // address "https://<domain>/<key>". Without `contentType` the type registered for the
  // key's extension is sent (empty when none).
  httpclient::Task<runtime::Result<std::string>> Putobject(
      std::string key, std::string content,
      std::optional<std::string> contentType = std::nullopt) const;

  const std::string& domain() const { return domain_; }
  const std::string& bucket() const { return bucket_; }

 private:
  std::string accessKeyID_;
  std::string accessKeySecret_;
  std::string domain_;
  std::string bucket_;
};

// Stores the process's client (start-up, once).
void Init(std::string accessKeyId, std::string accessKeySecret, std::string domain,
          std::string bucket);
// The client stored by Init (one with empty settings before).
const Oss& Obj();

// The signature: base64 of HMAC-SHA1 under the secret of
// method "\n" filemd5 "\n" filetype "\n" date "\n" headers resource.
std::string Authorization(std::string_view accesskeysecret, std::string_view method,
                          std::string_view filemd5, std::string_view filetype,
                          std::string_view date, std::string_view canonicalizedOSSHeaders,
                          std::string_view canonicalizedResource);
// The text that Authorization signs.
std::string StringToSign(std::string_view method, std::string_view filemd5,
                         std::string_view filetype, std::string_view date,
                         std::string_view canonicalizedOSSHeaders,
                         std::string_view canonicalizedResource);

// "Tue, 05 Mar 2024 07:08:09 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);
// The extension of the key's last path segment, dot included ("" without one).
std::string_view Extension(std::string_view key);
// The type registered for an extension (".jpg" -> "image/jpeg"), "" when none.
std::string_view TypeByExtension(std::string_view ext);
// The key as it goes in the URL path: every byte but A-Z a-z 0-9 - _ . ~ / as %XX.
std::string EscapeKey(std::string_view key);

}  // namespace oss
