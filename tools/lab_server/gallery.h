#pragma once

#include <filesystem>
#include <functional>

#include <httplib.h>

// The stand-in's gallery service and its object storage, on the same HTTPS
// server as the lab's endpoints:
//   POST /api/gallery/create, PUT|GET /api/gallery/<token>,
//   POST /api/gallery/<token>/upload-url, GET /api/gallery/<token>/orders,
//   PUT|GET /s3/<key>?expires=<unix>&signature=<hex> (pre-signed),
//   GET /g/<token> (the share page: the gallery's thumbnails),
//   and with the control interface /_control/gallery.
// A pre-signed address carries an expiry and an HMAC-SHA256 over method, key,
// content type and expiry; a bad or expired signature, another method or a
// PUT whose Content-Type is not image/jpeg answers 403. Galleries, their
// orders and the objects are kept in the state folder ("galleries/<token>/").
namespace lab {

struct GalleryHooks {
    std::filesystem::path state_dir;
    bool control = false;
    std::function<int()> port; // the port the server listens on
    // Runs a handler the way every endpoint runs: scripted faults, the
    // request log, errors as {"detail"} answers.
    std::function<void(const httplib::Request&, httplib::Response&, const std::function<void()>&)> serve;
    // Checks the control token; answers 403 itself when it is wrong.
    std::function<bool(const httplib::Request&, httplib::Response&)> control_allowed;
};

void install_gallery(httplib::SSLServer& server, GalleryHooks hooks);

} // namespace lab
