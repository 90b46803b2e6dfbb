// Media kept in a bucket answered under their "/uploads/…" addresses: either
// streamed through this server (ranges and conditional requests passed to
// the gateway, the body relayed as it arrives, never held whole), or a
// redirect to the object's own address.
#pragma once

#include "handler/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace handler::s3 {

class Client;

enum class Delivery { kProxy, kRedirect };

// ECHOMILL_MEDIA_DELIVERY's value ("proxy" or "redirect"), or nothing.
[[nodiscard]] std::optional<Delivery> ParseDelivery(std::string_view text);

struct DeliveryConfig {
    Delivery mode = Delivery::kProxy;
    // A public address of the bucket's keys (a CDN): redirects go to
    // link + "/" + key. Empty: to a presigned link to the gateway.
    std::string media_link;
    std::chrono::seconds link_lifetime{std::chrono::hours(1)};
};

// Answers r for the object `key`, served as `content_type`.
void ServeObject(http::ResponseWriter& w,
                 const http::Request& r,
                 const Client& bucket,
                 const std::string& key,
                 std::string_view content_type,
                 const DeliveryConfig& config);

} // namespace handler::s3
