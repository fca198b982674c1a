// The cloud SMS service's sender: one signed SendSms call (API version 2017-05-25) per code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "internal/pkg/runtime/error.h"

namespace captcha {

// The service's public endpoint, used when `alidayu1.endpoint` is empty.
inline constexpr const char* kDefaultEndpoint = "https://dysmsapi.aliyuncs.com/";

// Deadline of one provider call (both senders); tests shorten it.
std::chrono::steady_clock::duration SendDeadline();
void SetSendDeadline(std::chrono::steady_clock::duration d);

// One send request.
struct Captcha {
  std::string AccessKeyId;
  std::string AccessKeySecret;  // a secret: only signs the call
  std::string PhoneNumbers;
  std::string SignName;
  std::string TemplateCode;
  std::string TemplateParam;
};

// A client of the service at `endpoint` (scheme, host, optional port and path).
struct Client {
  std::string endpoint;
  std::string accessKeyID;
  std::string accessKeySecret;  // a secret
};
// Fails without an access key id or secret.
runtime::Result<Client> CreateClient(std::string accessKeyID, std::string accessKeySecret,
                                     std::string endpoint);

// SendSms with the request's fields. An answer whose code is "OK", or without a code, is
// success; any other answer gives "SendCaptcha resp=" with the answer's fields.
boost::asio::awaitable<runtime::Status> DoSendCaptcha(Captcha req);

// The code to the number with the `alidayu1` settings (template "SMS_250955484" and sign
// "石溪青禾" when the section is absent; no built-in credentials).
boost::asio::awaitable<runtime::Status> SendCaptcha(std::string phone, std::string code);

}  // namespace captcha
