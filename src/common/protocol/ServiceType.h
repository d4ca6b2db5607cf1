// The service type strings carried in the envelope's "type" (case-sensitive).
#pragma once

namespace ServiceType {
constexpr char Quit[] = "Quit";
constexpr char Hello[] = "Hello";
constexpr char PhotoReview[] = "PhotoReview";
constexpr char GetFeature[] = "GetFeature";
constexpr char CompFeature[] = "CompFeature";
constexpr char FileValidate[] = "FileValidate";
constexpr char Seg[] = "Seg";
constexpr char PhotoDetect[] = "PhotoDetect";
constexpr char PhotoAttributeDetection[] = "PhotoAttributeDetection";
constexpr char OutputCompliancePhoto[] = "OutputCompliancePhoto";
} // namespace ServiceType
