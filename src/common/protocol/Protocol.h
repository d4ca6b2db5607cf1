// Everything of the worker protocol in one include.
#pragma once

#include "common/protocol/ErrorCode.h"
#include "common/protocol/Frame.h"
#include "common/protocol/LocalName.h"
#include "common/protocol/Package.h"
#include "common/protocol/ReviewRecords.h"
#include "common/protocol/ServiceType.h"
