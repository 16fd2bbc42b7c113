// soapmessenger: the engine's messenger to the download service: one SOAP 1.1 method call at a
// time, sent by POST through a web channel of its own (webchannel.h), the reply read with the
// engine's XML reader.
//
// The engine keeps one object in the exported global `messenger` (made by the online set-up with
// `QORUSoapMessengerVXRCreate`, destroyed by the main program at exit). A call goes: `configure`
// (starts a new call with its proxy), `setMethod`, `addParameter` for each parameter, `send`; then
// `getResponseText` gives the text of the method's result element and `getStatusDetail` the HTTP
// status of the reply.
//
// Wire format (also in docs/transfers.md). Request: POST to the service address with the header
// lines "Content-Type: text/xml; charset=utf-8" and "SOAPAction: \"urn:morva-vxr#<method>\"" and
// the body
//   <?xml version="1.0" encoding="utf-8"?>
//   <soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>
//   <vxr:<method> xmlns:vxr="urn:morva-vxr"><name>value</name>...</vxr:<method>>
//   </soap:Body></soap:Envelope>
// with "&", "<", ">", the double and the single quote of a value written as entities. Reply: an
// Envelope whose Body holds "<method>Response" with the child "<method>Result" (its text, with the
// five entities decoded and surrounding blanks trimmed, is the response text), or a Fault with
// faultcode and faultstring (sent with status 500). Element prefixes are not looked at: names
// are compared after their last ":".
//
// Names of the method and the parameters must be XML names (a letter or "_", then letters, digits,
// "_", "-" and "."); values are any text. Parameter values whose names are secret (secret.h) are
// never logged.
#pragma once

#include <string>
#include <utility>
#include <vector>

constexpr int VXR_ERROR_NOT_CONFIGURED = 4001;  // no http(s) service address, or not configured
constexpr int VXR_ERROR_ARGUMENT = 4002;        // no method, or a name that is not an XML name
constexpr int VXR_ERROR_REPLY = 4003;           // the reply is not the method's response
constexpr int VXR_ERROR_FAULT = 4004;           // the service answered with a fault

// What every messenger offers.
class SoapMessenger {
public:
    virtual ~SoapMessenger() = default;
    // Notes the engine's log file; the messenger writes its lines through the engine's log.
    virtual void setLogFile(const char* path) = 0;
    // The text of the last reply's result element; "" when the last call failed or none was sent.
    virtual std::string getResponseText() = 0;
};

// The download service's messenger.
class SoapMessengerVXR : public virtual SoapMessenger {
public:
    // Sends the call. 0 when the reply held the method's result; VXR_ERROR_* or the web channel's
    // code otherwise.
    virtual int send() = 0;
    // Starts a new call (method and parameters forgotten). `version` must be 1 (SOAP 1.1); `proxy`
    // as the web channel takes it, null or "" for none; `flags` and `reserved` are not used. 0, or
    // VXR_ERROR_NOT_CONFIGURED for another version or without an http(s) service address.
    virtual int configure(int version, int flags, const char* proxy, int reserved) = 0;
    virtual void setMethod(const char* name) = 0;
    virtual void addParameter(const char* name, const char* value) = 0;
    // The HTTP status of the last reply, 0 when none came.
    virtual int getStatusDetail() = 0;
    // The service address (an http or https URL); the built-in default until set.
    virtual void setServiceUrl(const char* url) = 0;
    // A CA file the exchange trusts in place of the system's; null or "" for the system's.
    virtual void setCaFile(const char* path) = 0;
};

// A new messenger (never null); destroy it with QORUSoapMessengerVXRDestroy.
SoapMessengerVXR* QORUSoapMessengerVXRCreate();
void QORUSoapMessengerVXRDestroy(SoapMessengerVXR* object);

// The engine's one messenger, or null before the online set-up made it.
extern SoapMessengerVXR* messenger;

// The service address a new messenger uses, and the host the online mode's proxy defaults name.
extern const char* const VXR_DEFAULT_SERVICE_URL;
extern const char* const VXR_DEFAULT_DOWNLOAD_HOST_URL;

// The request body of a call (names as given; the caller has checked them).
std::string soap_request_body(const std::string& method, const std::vector<std::pair<std::string, std::string>>& parameters);
// Reads a reply body of `method`. 0 with `result` set; VXR_ERROR_FAULT with `fault` set to
// "<faultcode>: <faultstring>"; VXR_ERROR_REPLY for anything else.
int soap_read_reply(const std::string& body, const std::string& method, std::string& result, std::string& fault);
