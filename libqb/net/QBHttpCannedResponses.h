// Canned HTTP/1.1 responses for the local server's answers to browsers and applications:
// status line, "Server", "Content-Length" (always), "Content-Type" (when given), the caller's
// extra header lines, an empty line and the body. Every line ends with CR LF.
//
// Texts that go into the head (status, server name, content type, extra lines, a redirect
// target) often come from elsewhere, an origin server's headers among them: CR, LF and NUL
// bytes are removed from each of them, with a warning naming the line, and an extra line that
// is empty is left out, so that no text can end a header or the head early or add a header.
// Log lines go to the channel QB_NET.
#pragma once

#include <string>
#include <vector>

std::string QBNetMakeHttpResponse(const std::string& body, const std::vector<std::string>& extraHeaderLines,
                                  const std::string& statusText, const std::string& serverName,
                                  const std::string& contentType);

std::string QBNetHttpResponse200(const std::string& body, const std::string& serverName,
                                 const std::string& contentType);
std::string QBNetHttpResponse200(const std::string& body, const std::string& serverName,
                                 const std::string& contentType,
                                 const std::vector<std::string>& extraHeaderLines);
// "302 Found" with "Location: " + the target URL and no body.
std::string QBNetHttpResponse302(const std::string& targetUrl, const std::string& serverName,
                                 const std::vector<std::string>& extraHeaderLines = {});
// "400 Bad Request" with the message as a "text/plain" body.
std::string QBNetHttpResponse400(const std::string& message, const std::string& serverName,
                                 const std::vector<std::string>& extraHeaderLines = {});
std::string QBNetHttpResponse404(const std::string& serverName,
                                 const std::vector<std::string>& extraHeaderLines = {});
std::string QBNetHttpResponse501(const std::string& serverName,
                                 const std::vector<std::string>& extraHeaderLines = {});
