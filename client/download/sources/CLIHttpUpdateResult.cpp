/*
 * Defines the fixed set of outcomes, each built once with its log text. The sources return
 * references to these very objects, so a new outcome needs a definition here as well as its
 * declaration in the class.
 */
#include "CLIHttpUpdateResult.h"

using R = CLIDownloadManager::HttpUpdateResult;

const R R::OK("Ok");
const R R::INITIALIZATION_ERROR("Initialization error");
const R R::NOT_NEEDED("Not needed");
const R R::CONNECTION_IDLE_TIMEOUT("Connection idle timeout");
const R R::SUCCESS_CLOSE("Success close");
const R R::CONNECTION_FAILURE("Connection failure");
const R R::REDIRECT_ERROR("Redirect error");
const R R::INVALID_RESPONSE("Invalid response");
const R R::CONTENT_CHANGED("Content changed");
const R R::HTTP_FORBIDDEN("HTTP forbidden");
const R R::HTTP_NOT_FOUND("HTTP not found");
const R R::REQUEST_TIMEOUT("Request timeout");
const R R::HTTP_RETRY_AFTER("HTTP retry after");
const R R::NO_SCHEDULER_SOURCE("No scheduler source");
const R R::CREDENTIAL_NOT_KEPT("Credential not kept");
