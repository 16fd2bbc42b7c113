// Loopback stand-in for the download service (see vxr_responder.h).
#include "vxr_responder.h"

#include "soapmessenger.h"
#include "webchannel.h"
#include "xml.h"

namespace testsupport {

namespace {

// The header check, the body check and the reply's element names all use this one name.
const char* const kMethod = "GetOnlinePackageRootURL";

// The content goes in as it stands, so callers escape any text they put between tags.
std::string envelope(const std::string& content)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n  <s:Body>\n    " +
           content + "\n  </s:Body>\n</s:Envelope>\n";
}

HttpResponse fault(const std::string& text)
{
    // The text is escaped because it can contain a bootstrapID that came decoded from the request.
    HttpResponse r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    r.body = envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>" + xml_escape(text) +
                      "</faultstring></s:Fault>");
    return r;
}

// The content of the first <name>...</name> in the text (any prefix), or false.
bool element_text(const std::string& body, const std::string& name, std::string& out)
{
    // The opening tag must be exactly the name in angle brackets, without attributes. An empty
    // element succeeds with an empty result.
    size_t open = body.find("<" + name + ">");
    size_t close = body.find("</" + name + ">");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    // Skips the tag with its two brackets: 13 characters for "bootstrapID".
    open += name.size() + 2;
    out = xml_unescape(body.substr(open, close - open));
    return true;
}

} // namespace

std::string xml_unescape(const std::string& text)
{
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // One pass from left to right, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;"
    // and not "<". An ampersand that starts none of the five entities is copied as it is.
    for (size_t i = 0; i < text.size();) {
        bool found = false;
        for (const auto& e : entities) {
            std::string name = e.first;
            if (text.compare(i, name.size(), name) == 0) {
                out += e.second;
                i += name.size();
                found = true;
                break;
            }
        }
        if (!found)
            out += text[i++];
    }
    return out;
}

VxrResponder::VxrResponder(HttpServer& server, const std::string& path) : m_url(server.url(path))
{
    // The handler holds its own reference to the state and not to this object, so the state stays
    // valid for as long as the server keeps the route.
    std::shared_ptr<State> state = m_state;
    server.route(path, [state](const HttpRequest& req) {
        // Held until the reply is built, so answer and mode cannot change the state halfway
        // through a request.
        std::lock_guard<std::mutex> lock(state->mutex);
        // Recorded before any check, so calls() and requests() include the calls that were
        // refused.
        state->requests.push_back(req);
        if (state->mode == Mode::Garbage) {
            HttpResponse r;
            r.body = "<html><body>Service temporarily moved</body></html>\n";
            return r;
        }
        if (state->mode == Mode::NotFound) {
            HttpResponse r;
            r.status = 404;
            r.body = "not here\n";
            return r;
        }
        if (state->mode == Mode::Fault)
            return fault("the service is down for maintenance");
        auto type = req.headers.find("content-type");
        auto action = req.headers.find("soapaction");
        // The type only has to begin with "text/xml", so a charset may follow. The closing quote
        // after the method name keeps a longer name from matching.
        if (req.method != "POST" || type == req.headers.end() || type->second.rfind("text/xml", 0) != 0 ||
            action == req.headers.end() || action->second.find(std::string("#") + kMethod + "\"") == std::string::npos)
            return fault("not a SOAP call of " + std::string(kMethod));
        // The blank requires something after the name inside the tag, such as a namespace
        // declaration.
        if (req.body.find(std::string(kMethod) + " ") == std::string::npos)
            return fault("the body does not call " + std::string(kMethod));
        std::string id;
        if (!element_text(req.body, "bootstrapID", id))
            return fault("no bootstrapID");
        auto root = state->roots.find(id);
        if (root == state->roots.end())
            return fault("no online package for " + id);
        HttpResponse r;
        r.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
        r.body = envelope(std::string("<m:") + kMethod + "Response xmlns:m=\"urn:morva-vxr\">\n      <m:" + kMethod +
                          "Result>" + xml_escape(root->second) + "</m:" + kMethod + "Result>\n    </m:" + kMethod +
                          "Response>");
        return r;
    });
}

void VxrResponder::answer(const std::string& bootstrap_id, const std::string& root)
{
    // A second call for the same id replaces its root, and the next request already sees it.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->roots[bootstrap_id] = root;
}

void VxrResponder::mode(Mode mode)
{
    // The roots are kept, so switching back to Answer serves them again.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->mode = mode;
}

int VxrResponder::calls() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return static_cast<int>(m_state->requests.size());
}

std::vector<HttpRequest> VxrResponder::requests() const
{
    // The copy is made under the lock, so the caller can go through it while further requests
    // arrive.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->requests;
}

void destroy_online_objects()
{
    if (webChannel)
        QORUSecureWebChannelDestroy(webChannel);
    // Both globals are set to null after their object is destroyed, so a repeated call does
    // nothing.
    webChannel = nullptr;
    if (messenger)
        QORUSoapMessengerVXRDestroy(messenger);
    messenger = nullptr;
}

} // namespace testsupport
