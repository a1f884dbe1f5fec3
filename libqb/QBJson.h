// The whole JSON value model and its parser in one include.
#pragma once

#include "QBJsonArray.h"
#include "QBJsonData.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonValues.h"
