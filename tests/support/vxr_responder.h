// A stand-in for the download service on a loopback HttpServer: it answers the SOAP call
// "GetOnlinePackageRootURL" in the wire format of docs/transfers.md, or misbehaves on demand.
//
// The request must be a POST with a text/xml content type and the SOAPAction of the method; its
// bootstrapID (entities decoded) picks the root URL given with `answer`. An unknown id, a missing
// bootstrapID or a wrong request gets a SOAP fault with status 500.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace testsupport {

class VxrResponder {
public:
    enum class Mode {
        Answer,     // the root URL of the bootstrapID, or a fault for an unknown one
        Fault,      // a SOAP fault (status 500) for every call
        Garbage,    // status 200 with a body that is no SOAP envelope
        NotFound,   // status 404 with a short text
    };

    // Serves the service on `server` at `path`.
    VxrResponder(HttpServer& server, const std::string& path = "/vxr/service");

    std::string url() const { return m_url; }
    // The root text returned for a bootstrapID (written with entities as needed).
    void answer(const std::string& bootstrap_id, const std::string& root);
    void mode(Mode mode);

    int calls() const;
    // The requests received, in order.
    std::vector<HttpRequest> requests() const;

private:
    struct State {
        std::mutex mutex;
        Mode mode = Mode::Answer;
        std::map<std::string, std::string> roots;
        std::vector<HttpRequest> requests;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::string m_url;
};

// An XML element's content with its five entities decoded.
std::string xml_unescape(const std::string& text);

// Destroys the engine's web channel and SOAP messenger, so that the next online set-up makes new
// ones (with the proxies and options of that test).
void destroy_online_objects();

} // namespace testsupport
