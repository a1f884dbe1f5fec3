/*
 * Gives the declared outcomes their storage, one object apiece, and hands each a readable label
 * through the constructor. An outcome added to the class also needs its single definition here,
 * while rewording a label leaves comparisons unchanged.
 */
#include "CLIHttpUpdateResult.h"

using Result = CLIDownloadManager::HttpUpdateResult;

const Result Result::OK("Ok");
const Result Result::INITIALIZATION_ERROR("Initialization error");
const Result Result::NOT_NEEDED("Not needed");
const Result Result::CONNECTION_IDLE_TIMEOUT("Connection idle timeout");
const Result Result::SUCCESS_CLOSE("Success close");
const Result Result::CONNECTION_FAILURE("Connection failure");
const Result Result::REDIRECT_ERROR("Redirect error");
const Result Result::INVALID_RESPONSE("Invalid response");
const Result Result::CONTENT_CHANGED("Content changed");
const Result Result::HTTP_FORBIDDEN("HTTP forbidden");
const Result Result::HTTP_NOT_FOUND("HTTP not found");
const Result Result::REQUEST_TIMEOUT("Request timeout");
const Result Result::HTTP_RETRY_AFTER("HTTP retry after");
const Result Result::NO_SCHEDULER_SOURCE("No scheduler source");
