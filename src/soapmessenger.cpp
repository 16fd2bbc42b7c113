// soapmessenger: SOAP 1.1 method calls over the web channel (see soapmessenger.h).
#include "soapmessenger.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "env.h"
#include "log.h"
#include "secret.h"
#include "strutil.h"
#include "webchannel.h"
#include "xml.h"

// Turns a method name and its parameters into a SOAP request, posts it through a web channel and
// reduces the reply to one result text or an error code. The setters only store values; send()
// checks the names, makes the channel on first use, and hands building and parsing to
// soap_request_body and soap_read_reply, which keep no state. Order matters: setServiceUrl()
// clears the configured flag, so configure() must follow it, and configure() empties the method
// and parameters, so these are set after it.
SoapMessengerVXR* messenger = nullptr;

// No service of the maker is reachable from here: the package names its service in VXR_URL, and
// the built-in defaults resolve nowhere (".invalid"), so that nothing is sent to a host by guess.
const char* const VXR_DEFAULT_SERVICE_URL = "https://vxr.morva.invalid/vxr/OnlinePackageService";
const char* const VXR_DEFAULT_DOWNLOAD_HOST_URL = "http://download.morva.invalid/";

namespace {

const char* const kNamespace = "urn:morva-vxr";
const char* const kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// Names go into the markup and the SOAPAction header unescaped, so this check keeps quotes, blanks
// and angle brackets out of both. Only ASCII passes, and no colon: "item-1" is accepted, "1item"
// fails because a digit needs i > 0.
bool is_xml_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool more = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && !(i > 0 && more))
            return false;
    }
    return true;
}

// The reader keeps entities as written; "&amp;" goes last so that "&amp;lt;" stays "&lt;".
std::string unescape(const std::string& text)
{
    return env_replace_tags(replaceAllSubstrings(text, "&apos;", "'"));
}

// The element name after its last ":".
const char* local_name(const node_t& node)
{
    if (!node.name)
        return "";
    const char* colon = strrchr(node.name, ':');
    return colon ? colon + 1 : node.name;
}

// Looks at direct children only and returns the first match in document order; the pointer is
// valid as long as the parsed document.
const node_t* child(const node_t& node, const std::string& name)
{
    for (int i = 0; i < node.childs_count; ++i)
        if (name == local_name(node.childs[i]))
            return &node.childs[i];
    return nullptr;
}

// Accepts null so that a child() result can be passed straight in; a missing element and an empty
// one both give "".
std::string text_of(const node_t* node)
{
    if (!node || !node->text)
        return std::string();
    return trimSpaces(unescape(node->text));
}

class Messenger : public SoapMessengerVXR {
public:
    Messenger() = default;
    ~Messenger() override
    {
        if (m_channel)
            QORUSecureWebChannelDestroy(m_channel);
    }
    // A copy would share m_channel, and both destructors would destroy it.
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    void setLogFile(const char* path) override
    {
        m_log_file = path ? path : "";
        print_log("SoapMessenger::setLogFile: '%s'", m_log_file.c_str());
    }

    std::string getResponseText() override { return m_response; }

    int send() override;

    int configure(int version, int, const char* proxy, int) override
    {
        // Cleared before the checks, so a failed configure() leaves nothing of the previous call
        // behind.
        m_method.clear();
        m_parameters.clear();
        m_configured = false;
        m_proxy = proxy ? proxy : "";
        print_log("SoapMessenger::configure: service %s, proxy '%s'", secret_mask_url_userinfo(m_url).c_str(),
                  secret_log_value("HTTPS_PROXY", m_proxy).c_str());
        if (version != 1) {
            error("SoapMessenger::configure: version %d is not supported", version);
            return VXR_ERROR_NOT_CONFIGURED;
        }
        if (!webchannel_is_http_url(m_url)) {
            error("SoapMessenger::configure: the service address is not an http or https URL");
            return VXR_ERROR_NOT_CONFIGURED;
        }
        m_configured = true;
        return 0;
    }

    void setMethod(const char* name) override { m_method = name ? name : ""; }

    void addParameter(const char* name, const char* value) override
    {
        // A null name is stored as "" and makes send() return VXR_ERROR_ARGUMENT. Order and
        // duplicates are kept, and the list survives send(), so a second send() repeats the same
        // call.
        m_parameters.emplace_back(name ? name : "", value ? value : "");
    }

    int getStatusDetail() override { return m_status; }

    void setServiceUrl(const char* url) override
    {
        m_url = url ? url : "";
        // Only configure() checks the address, so a new one must pass through it before send()
        // accepts it.
        m_configured = false;
    }

    void setCaFile(const char* path) override { m_ca_file = path ? path : ""; }

private:
    std::string m_log_file;
    std::string m_url = VXR_DEFAULT_SERVICE_URL;
    std::string m_proxy;
    std::string m_ca_file;
    std::string m_method;
    std::vector<std::pair<std::string, std::string>> m_parameters;
    bool m_configured = false;
    std::string m_response;
    int m_status = 0;
    WebChannel* m_channel = nullptr;
};

int Messenger::send()
{
    // Reset before any early return, so that a failed call never shows an earlier call's answer or
    // status.
    m_response.clear();
    m_status = 0;
    if (!m_configured) {
        error("SoapMessenger::send: not configured");
        return VXR_ERROR_NOT_CONFIGURED;
    }
    if (!is_xml_name(m_method)) {
        error("SoapMessenger::send: '%s' is not a method name", m_method.c_str());
        return VXR_ERROR_ARGUMENT;
    }
    for (const auto& parameter : m_parameters) {
        if (!is_xml_name(parameter.first)) {
            error("SoapMessenger::send: '%s' is not a parameter name", parameter.first.c_str());
            return VXR_ERROR_ARGUMENT;
        }
        print_log("SoapMessenger::send: parameter %s='%s'", parameter.first.c_str(),
                  secret_log_value(parameter.first, parameter.second).c_str());
    }
    print_log("SoapMessenger::send: %s to %s", m_method.c_str(), secret_mask_url_userinfo(m_url).c_str());
    if (!m_channel) {
        m_channel = QORUSecureWebChannelCreate();
        // The log path reaches the channel only here, so setLogFile() has to come before the first
        // send().
        m_channel->setLogFile(m_log_file.c_str());
    }
    // The channel outlives the call, while proxy and CA file may change between calls, so both are
    // set each time.
    m_channel->setProxy(m_proxy.empty() ? nullptr : m_proxy.c_str(), 0);
    m_channel->setOption(WEBCHANNEL_OPTION_CA_FILE, m_ca_file.empty() ? nullptr : m_ca_file.c_str(), 1);
    std::vector<std::string> headers = {
        "Content-Type: text/xml; charset=utf-8",
        std::string("SOAPAction: \"") + kNamespace + "#" + m_method + "\"",
    };
    std::string reply;
    int code = m_channel->post(m_url.c_str(), headers, soap_request_body(m_method, m_parameters), reply);
    std::string head = m_channel->getResponse(0);
    // For "HTTP/1.1 500 Error" the blank is at index 8 and atoi reads 500, stopping at the next
    // blank. Without such a status line m_status stays 0.
    if (head.rfind("HTTP/", 0) == 0) {
        size_t blank = head.find(' ');
        if (blank != std::string::npos)
            m_status = atoi(head.c_str() + blank + 1);
    }
    // A failure code that comes with a body is not final yet: the body may hold a fault, which is
    // reported in preference to the code.
    if (code != 0 && reply.empty()) {
        error("SoapMessenger::send: the exchange failed with %d", code);
        return code;
    }
    std::string result;
    std::string fault;
    int read = soap_read_reply(reply, m_method, result, fault);
    if (read == VXR_ERROR_FAULT) {
        error("SoapMessenger::send: the service answered with a fault: %s", fault.c_str());
        return read;
    }
    // A readable result is still refused when the channel reported a failure, and the channel's
    // code wins over the parser's: code 0 with read 4003 returns 4003, a non-zero code returns
    // itself.
    if (read != 0 || code != 0) {
        error("SoapMessenger::send: the reply (status %d) is not a response to %s", m_status, m_method.c_str());
        return code != 0 ? code : read;
    }
    m_response = result;
    print_log("SoapMessenger::send: response '%s'", secret_mask_url_userinfo(m_response).c_str());
    return 0;
}

} // namespace

// Only values are escaped. Parameter a with value "x<y" becomes <a>x&lt;y</a>, without the vxr
// prefix.
std::string soap_request_body(const std::string& method, const std::vector<std::pair<std::string, std::string>>& parameters)
{
    std::string body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + "<soap:Envelope xmlns:soap=\"" +
                       kEnvelopeNamespace + "\"><soap:Body>\n" + "<vxr:" + method + " xmlns:vxr=\"" + kNamespace +
                       "\">";
    for (const auto& parameter : parameters)
        body += "<" + parameter.first + ">" + xml_escape(parameter.second) + "</" + parameter.first + ">";
    body += "</vxr:" + method + ">\n</soap:Body></soap:Envelope>\n";
    return body;
}

int soap_read_reply(const std::string& body, const std::string& method, std::string& result, std::string& fault)
{
    result.clear();
    fault.clear();
    // The parser gets a C string, which would end at a zero byte and silently hide the rest of the
    // reply.
    if (body.find('\0') != std::string::npos)
        return VXR_ERROR_REPLY;
    // The node pointers below point into this document, so texts are copied out before it goes out
    // of scope.
    xml_doc_owner owner;
    if (xml_parse(body.c_str(), &owner.doc) != 0)
        return VXR_ERROR_REPLY;
    const node_t* envelope = nullptr;
    for (int i = 0; i < owner.doc.count && !envelope; ++i)
        if (std::string("Envelope") == local_name(owner.doc.nodes[i]))
            envelope = &owner.doc.nodes[i];
    const node_t* soapBody = envelope ? child(*envelope, "Body") : nullptr;
    if (!soapBody)
        return VXR_ERROR_REPLY;
    // Checked before the response, so a Body holding both counts as a fault.
    if (const node_t* f = child(*soapBody, "Fault")) {
        fault = text_of(child(*f, "faultcode")) + ": " + text_of(child(*f, "faultstring"));
        return VXR_ERROR_FAULT;
    }
    // For method "GetFile" this looks for GetFileResponse and in it GetFileResult. A missing
    // result element is an error, an empty one is success with "".
    const node_t* response = child(*soapBody, method + "Response");
    const node_t* value = response ? child(*response, method + "Result") : nullptr;
    if (!value)
        return VXR_ERROR_REPLY;
    result = text_of(value);
    return 0;
}

SoapMessengerVXR* QORUSoapMessengerVXRCreate()
{
    return new Messenger();
}

void QORUSoapMessengerVXRDestroy(SoapMessengerVXR* object)
{
    // Null is allowed. The virtual destructor also destroys the channel; the global messenger is
    // not reset here.
    delete object;
}
