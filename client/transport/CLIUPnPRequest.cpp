#include "CLIUPnPRequest.h"

#include <cstdlib>

#include "CLIGlobalData.h"
#include "QBCheck.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetTcpSocket.h"
#include "QBNetUdpPort.h"
#include "QBNetUrl.h"
#include "QBString.h"

namespace {

// The SSDP datagrams name the multicast group in their Host line wherever they are sent.
constexpr const char* SSDP_HOST_LINE = "Host:239.255.255.250:1900\r\n";
constexpr const char* SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* SOAP_ENCODING_NS = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* ADD_PORT_MAPPING_ACTION = "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"";
constexpr const char* SERVICE_TYPE_ELEMENT = "<servicetype>urn:schemas-upnp-org:service:wanipconnection:1</servicetype>";
constexpr const char* SERVICE_ELEMENT = "<service>";
constexpr const char* CONTROL_URL_ELEMENT = "<controlurl>";

bool isLoopbackIp(const std::string& host) {
    return QBIsValidIp(host) && host.rfind("127.", 0) == 0;
}

// One argument of the AddPortMapping call with its data type.
void appendArgument(std::string& out, const char* name, const char* type, const std::string& value) {
    QBStringAppendAll(out, "<", name, " xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"", type, "\">",
                      value, "</", name, ">");
}

}  // namespace

CLIUPnPRequest::CLIUPnPRequest(CLIGlobalData* globalData, const std::string& localIP, const std::string& gatewayIP,
                               int port, const std::string& ssdpTarget, int ssdpPort)
    : m_globalData(globalData),
      _localIP(localIP),
      m_gateway(gatewayIP),
      m_port(port),
      m_ssdpTarget(ssdpTarget),
      m_ssdpPort(ssdpPort) {}

CLIUPnPRequest::~CLIUPnPRequest() {
    if (_broadcastPort != nullptr) {
        QBNetUdpPortClose(_broadcastPort);
    }
    delete m_broker;
}

bool CLIUPnPRequest::update() {
    if (m_descriptionUrl.empty() && _search() == Step::FINISHED) {
        return true;
    }
    if (!m_descriptionUrl.empty() && m_controlUrl.empty() && _describe() == Step::FINISHED) {
        return true;
    }
    if (!m_controlUrl.empty() && _map() == Step::FINISHED) {
        return true;
    }
    return false;
}

// ---- Search ----

CLIUPnPRequest::Step CLIUPnPRequest::_search() {
    if (_broadcastPort == nullptr && _openSearchPort() == Step::FINISHED) {
        return Step::FINISHED;
    }
    QBASSERT(CLI_UPNP_REQUEST, _broadcastPort);
    if (!QBNetUdpPortIsAlive(_broadcastPort)) {
        QBLOG(CLI_UPNP_REQUEST, WARN, "UPnP broadcast port died, stopping search.");
        return Step::FINISHED;
    }
    if (m_timer.isExpired()) {
        if (m_searchList.empty()) {
            QBLOG(CLI_UPNP_REQUEST, INFO, "Can't find UPnP gateway.");
            return Step::FINISHED;
        }
        QBLOG(CLI_UPNP_REQUEST, INFO, "Sending UPnP broadcast");
        const std::string& datagram = m_searchList.front();
        QBNetUdpPortSend(m_ssdpTarget, _broadcastPort, datagram.data(), static_cast<int32_t>(datagram.size()));
        m_searchList.pop_front();
        m_timer.restart();
    }
    _receiveSearchAnswers();
    return Step::CONTINUE;
}

CLIUPnPRequest::Step CLIUPnPRequest::_openSearchPort() {
    const std::string address = QBMakeHostPort(_localIP, m_ssdpPort);
    if (isLoopbackIp(_localIP) && !isLoopbackIp(QBGetHostFromHostPort(m_ssdpTarget))) {
        QBLOG(CLI_UPNP_REQUEST, WARN, "Not searching for a UPnP gateway from loopback address '", _localIP, "' at '",
              m_ssdpTarget, "', cancelling UPnP.");
        return Step::FINISHED;
    }
    _broadcastPort = QBNetUdpPortOpen(address, true);
    if (_broadcastPort == nullptr) {
        QBLOG(CLI_UPNP_REQUEST, WARN, "Unable to open UPnP broadcast port '", address, "', cancelling UPnP.");
        return Step::FINISHED;
    }
    for (int i = 0; i < SEARCH_COUNT; ++i) {
        m_searchList.push_back(searchDatagram(i % 2 == 1));
    }
    QBLOG(CLI_UPNP_REQUEST, INFO, "Opened UPnP broadcast port to '", QBNetUdpPortGetLocalHost(_broadcastPort),
          "', searching ", SEARCH_COUNT, " times for an ICD.");
    m_timer.start = 0;
    return Step::CONTINUE;
}

void CLIUPnPRequest::_receiveSearchAnswers() {
    std::string datagram;
    std::string sender;
    while (QBNetUdpPortRecv(datagram, _broadcastPort, sender)) {
        if (QBGetHostFromHostPort(sender) != m_gateway) {
            QBLOG(CLI_UPNP_REQUEST, INFO, "Received UPnP broadcast response from '", sender, "', ignoring.");
            continue;
        }
        std::string location;
        if (!parseSearchAnswer(datagram, location)) {
            QBLOG(CLI_UPNP_REQUEST, WARN, "Unable to deserialize UPnP response from '", sender,
                  "', ignoring: ", datagram);
            continue;
        }
        if (!QBIsValidHttpUrl(location)) {
            QBLOG(CLI_UPNP_REQUEST, WARN, "Received invalid Location '", location, "' in UPnP response from '",
                  sender, "', ignoring.");
            continue;
        }
        m_descriptionUrl = location;
        QBLOG(CLI_UPNP_REQUEST, INFO, "Received UPnP description URL '", m_descriptionUrl,
              "' from UPnP gateway at '", sender, "', requesting.");
        QBEXPECT(CLI_UPNP_REQUEST, !m_broker);
        m_descriptionList.push_back(descriptionRequest(m_descriptionUrl, true));
        m_descriptionList.push_back(descriptionRequest(m_descriptionUrl, false));
    }
}

// ---- Description ----

CLIUPnPRequest::Step CLIUPnPRequest::_describe() {
    if (m_broker == nullptr) {
        if (m_descriptionList.empty()) {
            QBLOG(CLI_UPNP_REQUEST, INFO, "Unable to download UPnP description, aborting.");
            return Step::FINISHED;
        }
        QBLOG(CLI_UPNP_REQUEST, INFO, "Attempting to download description from '", m_descriptionUrl, "'");
        _startExchange(m_descriptionUrl, m_descriptionList.front());
        m_descriptionList.pop_front();
        m_timer.restart();
        m_timer.duration = DESCRIPTION_TIMEOUT_USEC;
    }
    QBASSERT(CLI_UPNP_REQUEST, m_broker);
    if (m_timer.isExpired()) {
        _deleteBroker();
        QBLOG(CLI_UPNP_REQUEST, INFO, "Attempt to contact UPnP ICG timed out, trying again.");
        return Step::CONTINUE;
    }
    if (m_broker->isFinished()) {
        return _takeDescription();
    }
    return Step::CONTINUE;
}

CLIUPnPRequest::Step CLIUPnPRequest::_takeDescription() {
    const QBHttpResponse* response = m_broker->getResponse();
    if (response == nullptr || response->getStatusCode() != 200) {
        QBLOG(CLI_UPNP_REQUEST, INFO, "Unable to get the UPnP description from '", m_descriptionUrl,
              "', trying again.");
        _deleteBroker();
        m_timer.start = 0;
        return Step::CONTINUE;
    }
    m_globalData->setBool(CLIGlobalData::UPNP_AVAILABLE, true);
    std::string controlPath;
    std::string error;
    if (!findControlPath(response->getBody(), controlPath, error)) {
        QBLOG(CLI_UPNP_REQUEST, INFO, "Unable to add port mapping because ", error, ", aborting.");
        _deleteBroker();
        return Step::FINISHED;
    }
    std::string host;
    std::string path;
    QBNet::httpUrlSplit(m_descriptionUrl, host, path);
    m_controlUrl = QBNet::HTTP_PREFIX + host + controlPath;
    QBLOG(CLI_UPNP_REQUEST, INFO, "Found port-mapping URL '", m_controlUrl, "', attempting to add port.");
    QBNetTcpSocket* socket = m_broker->getSocket();
    const std::string localHost = socket != nullptr ? QBNetTcpSocketGetLocalHost(socket) : std::string();
    if (!QBEqualsI(_localIP, QBGetHostFromHostPort(localHost))) {
        // The mapping names _localIP as its client; a description fetched over another
        // interface may belong to another network's gateway.
        QBLOG(CLI_UPNP_REQUEST, WARN, "Expected condition false. (QBEqualsI( _localIP, QBGetIP( localHost ) ))");
    }
    std::string controlHost;
    std::string requestPath;
    QBNet::httpUrlSplit(m_controlUrl, controlHost, requestPath);
    const std::string envelope = mappingEnvelope(_localIP, m_port);
    m_mappingList.push_back(mappingRequest(requestPath, m_gateway, envelope, true));
    m_mappingList.push_back(mappingRequest(requestPath, m_gateway, envelope, false));
    _deleteBroker();
    m_timer.start = 0;
    return Step::CONTINUE;
}

// ---- Mapping ----

CLIUPnPRequest::Step CLIUPnPRequest::_map() {
    if (m_broker == nullptr) {
        if (!m_timer.isExpired()) {
            return Step::CONTINUE;
        }
        if (m_mappingList.empty()) {
            QBLOG(CLI_UPNP_REQUEST, INFO, "Unable to set port mapping, aborting.");
            return Step::FINISHED;
        }
        QBLOG(CLI_UPNP_REQUEST, INFO, "Sending add port request");
        _startExchange(m_controlUrl, m_mappingList.front());
        m_mappingList.pop_front();
    }
    if (!m_broker->isFinished()) {
        return Step::CONTINUE;
    }
    const QBHttpResponse* response = m_broker->getResponse();
    if (response != nullptr && response->getStatusCode() == 200) {
        QBLOG(CLI_UPNP_REQUEST, INFO, "Successfully opened port");
        m_globalData->setBool(CLIGlobalData::UPNP_SUCCEEDED, true);
        return Step::FINISHED;
    }
    if (response == nullptr) {
        QBLOG(CLI_UPNP_REQUEST, INFO, "Failed to open port due to error");
    } else {
        QBLOG(CLI_UPNP_REQUEST, INFO, "Failed to open port, replied '", response->getMethod(), "', :",
              response->getBody());
    }
    _deleteBroker();
    return Step::CONTINUE;
}

void CLIUPnPRequest::_startExchange(const std::string& url, const std::string& text) {
    m_broker = new QBHttpBroker(nullptr, false, "");
    m_broker->send(url, new QBHttpRequest(text), "");
}

void CLIUPnPRequest::_deleteBroker() {
    delete m_broker;
    m_broker = nullptr;
}

// ---- Settings ----

std::string CLIUPnPRequest::ssdpTargetFromEnvironment() {
    const char* value = std::getenv(SSDP_TARGET_VARIABLE);
    if (value == nullptr || *value == '\0') {
        return DEFAULT_SSDP_TARGET;
    }
    std::string host;
    int port = 0;
    if (!QBSplitHost(value, host, port) || !QBIsValidIp(host) || port == 0) {
        QBLOG(CLI_UPNP_REQUEST, WARN, "Ignoring ", SSDP_TARGET_VARIABLE, " '", value,
              "': not an address and port \"a.b.c.d:port\".");
        return DEFAULT_SSDP_TARGET;
    }
    return value;
}

int CLIUPnPRequest::ssdpPortFromEnvironment() {
    const char* value = std::getenv(SSDP_PORT_VARIABLE);
    if (value == nullptr || *value == '\0') {
        return DEFAULT_SSDP_PORT;
    }
    const std::string text = value;
    const bool digits = text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || QBStringToInt(text) > 65535) {
        QBLOG(CLI_UPNP_REQUEST, WARN, "Ignoring ", SSDP_PORT_VARIABLE, " '", text, "': not a port number.");
        return DEFAULT_SSDP_PORT;
    }
    return QBStringToInt(text);
}

bool CLIUPnPRequest::gatewayFromEnvironment(std::string& gateway) {
    const char* value = std::getenv(GATEWAY_VARIABLE);
    if (value == nullptr || *value == '\0') {
        return false;
    }
    if (!QBIsValidIp(value)) {
        QBLOG(CLI_UPNP_REQUEST, WARN, "Ignoring ", GATEWAY_VARIABLE, " '", value, "': not an address \"a.b.c.d\".");
        return false;
    }
    gateway = value;
    return true;
}

// ---- Texts and parsers ----

std::string CLIUPnPRequest::searchDatagram(bool gatewayDevice) {
    return std::string("M-SEARCH * HTTP/1.1\r\n") + SSDP_HOST_LINE +
           (gatewayDevice ? "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" : "ST:upnp:rootdevice\r\n") +
           "Man:\"ssdp:discover\"\r\n" + "MX:3\r\n" + "\r\n";
}

std::string CLIUPnPRequest::descriptionRequest(const std::string& descriptionUrl, bool first) {
    std::string host;
    std::string path;
    if (!QBNet::httpUrlSplit(descriptionUrl, host, path)) {
        return std::string();
    }
    if (!first) {
        return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    }
    return "GET " + path + " HTTP/1.1\r\n" + "Accept: text/xml, application/xml\r\n" +
           "User-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows NT/5.1)\r\n" + "Host: " + host + "\r\n" +
           "Connection: Keep-Alive\r\n" + "Cache-Control: no-cache\r\n" + "Pragma: no-cache\r\n" + "\r\n";
}

std::string CLIUPnPRequest::mappingEnvelope(const std::string& localIP, int port) {
    const std::string portText = std::to_string(port);
    std::string out = "<?xml version=\"1.0\"?>\r\n";
    QBStringAppendAll(out, "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"", SOAP_ENVELOPE_NS, "\" SOAP-ENV:encodingStyle=\"",
                      SOAP_ENCODING_NS, "\">", "<SOAP-ENV:Body>",
                      "<m:AddPortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">");
    appendArgument(out, "NewRemoteHost", "string", "");
    appendArgument(out, "NewExternalPort", "ui2", portText);
    appendArgument(out, "NewProtocol", "string", "TCP");
    appendArgument(out, "NewInternalPort", "ui2", portText);
    appendArgument(out, "NewInternalClient", "string", localIP);
    appendArgument(out, "NewEnabled", "boolean", "1");
    appendArgument(out, "NewPortMappingDescription", "string", MAPPING_DESCRIPTION);
    appendArgument(out, "NewLeaseDuration", "ui4", "0");
    out += "</m:AddPortMapping></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n\r\n";
    return out;
}

std::string CLIUPnPRequest::mappingRequest(const std::string& controlPath, const std::string& gatewayIP,
                                           const std::string& envelope, bool first) {
    std::string out = first ? "POST " : "M-POST ";
    QBStringAppendAll(out, controlPath, " HTTP/1.1\r\n", "Content-Type: text/xml; charset=\"utf-8\"\r\n");
    if (first) {
        QBStringAppendAll(out, "SOAPAction: ", ADD_PORT_MAPPING_ACTION, "\r\n");
    } else {
        QBStringAppendAll(out, "MAN: \"", SOAP_ENVELOPE_NS, "\"; ns=01\r\n", "01-SOAPAction: ",
                          ADD_PORT_MAPPING_ACTION, "\r\n");
    }
    QBStringAppendAll(out, "Host: ", gatewayIP, "\r\n", "Content-Length: ", envelope.size(), "\r\n", "\r\n",
                      envelope);
    return out;
}

bool CLIUPnPRequest::parseSearchAnswer(const std::string& datagram, std::string& location) {
    QBData head;
    if (head.deserialize(datagram, true) == 0) {
        location.clear();
        return false;
    }
    location = head.getValue("Location");
    return true;
}

bool CLIUPnPRequest::findControlPath(const std::string& description, std::string& path, std::string& error) {
    path.clear();
    // Offsets found in the lower-cased copy hold in the original: lower-casing keeps every
    // byte in its place.
    const std::string lower = QBToLower(description);
    const size_t serviceType = lower.find(SERVICE_TYPE_ELEMENT);
    if (serviceType == std::string::npos) {
        error = "can't find <serviceType>";
        return false;
    }
    const size_t service = lower.rfind(SERVICE_ELEMENT, serviceType);
    if (service == std::string::npos) {
        error = "can't find <service>";
        return false;
    }
    const size_t controlUrl = lower.find(CONTROL_URL_ELEMENT, service);
    if (controlUrl == std::string::npos) {
        error = "can't find <controlURL>";
        return false;
    }
    const size_t begin = controlUrl + std::char_traits<char>::length(CONTROL_URL_ELEMENT);
    const size_t end = description.find('<', begin);
    if (end == std::string::npos || end == begin) {
        error = "can't find </controlURL>";
        return false;
    }
    path = description.substr(begin, end - begin);
    return true;
}
