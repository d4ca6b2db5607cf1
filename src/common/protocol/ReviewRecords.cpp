#include "common/protocol/ReviewRecords.h"

// Registers the four request and reply records by name so Qt's queued signals can carry them.
void registerReviewRecordTypes()
{
    qRegisterMetaType<StReq_PhotoReview>("StReq_PhotoReview");
    qRegisterMetaType<StRep_PhotoReview>("StRep_PhotoReview");
    qRegisterMetaType<StReq_PhotoDetect>("StReq_PhotoDetect");
    qRegisterMetaType<StRep_PhotoDetect>("StRep_PhotoDetect");
}
