#include "contract/viewer/ViewerCommandLine.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

namespace velmo::viewer {
namespace {

TEST(DecimalField, StrictDecimal) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {{"0", 0},
               {"320", 320},
               {"-8", -8},
               {"+5", 5},
               {"", std::nullopt},
               {"abc", std::nullopt},
               {"12a", std::nullopt},
               {" 1", std::nullopt},
               {"0x10", std::nullopt},
               {"+-1", std::nullopt},
               {"2147483648", std::nullopt},
               {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(DecimalField(c.text), c.value) << c.text;
}

TEST(ViewerCommandLine, FieldsKeepTheirPositions) {
  const char* argv[] = {"/run/tessaro", "127.0.0.1", "5000",   "0",         "", "320", "240", "", "Y", "",
                        "7001",         "0",         "{GUID}", "FROMCLIENT"};
  const auto line = ViewerCommandLine::fromArgv(14, argv);
  EXPECT_TRUE(line.hasFields);
  EXPECT_EQ("", line.field(9));
  EXPECT_EQ("7001", line.field(10));
  EXPECT_EQ("{GUID}", line.field(12));
  std::string text;
  ASSERT_TRUE(line.toText("/run/tessaro", text));
  EXPECT_EQ(
      "\"/run/tessaro\" \"127.0.0.1\" \"5000\" \"0\" \"\" \"320\" \"240\" \"\" \"Y\" \"\" \"7001\" \"0\" \"{GUID}\" "
      "\"FROMCLIENT\"",
      text);
  EXPECT_EQ(14u, line.toArgv("/run/tessaro").size());
}

TEST(ViewerCommandLine, MissingFieldsReadEmptyAndQuotesAreRefused) {
  const char* argv[] = {"tessaro", "127.0.0.1", "5000"};
  auto line = ViewerCommandLine::fromArgv(3, argv);
  EXPECT_EQ("", line.field(13));
  EXPECT_FALSE(ViewerCommandLine::fromArgv(1, argv).hasFields);
  line.field(4) = "a\"b";
  std::string text = "x";
  EXPECT_FALSE(line.toText("tessaro", text));
  EXPECT_EQ("", text);
}

TEST(ViewerCommandLine, ThirteenFieldsInTheirPlaces) {
  ViewerCallArguments call{"127.0.0.1",  8000,         9000, "",
                           320,          240,          "",   "Y",
                           "with blank", "\"quoted\"", 2,    "{01234567-89AB-CDEF-0123-456789ABCDEF}"};
  const auto argv = ViewerCommandLineFor(call).toArgv("/run/velmo/tessaro");
  const std::vector<std::string> expected{"/run/velmo/tessaro",
                                          "127.0.0.1",
                                          "8000",
                                          "9000",
                                          "",
                                          "320",
                                          "240",
                                          "",
                                          "Y",
                                          "with blank",
                                          "\"quoted\"",
                                          "2",
                                          "{01234567-89AB-CDEF-0123-456789ABCDEF}",
                                          "FROMCLIENT"};
  EXPECT_EQ(argv, expected);
}

TEST(ViewerCommandLine, EmptyIpIsRefused) {
  try {
    ViewerCommandLineFor({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error : Invalid ip address");
  }
}


// What the control starts the viewer with, the viewer reads back field by field.
TEST(ViewerCommandLine, RoundTrip) {
  using L = ViewerCommandLine;
  const ViewerCallArguments cases[] = {
      {"127.0.0.1", 8000, 9000, "", 320, 240, "", "Y", "with blank", "7001", 2, "{GUID}"},
      {"10.0.0.1", 1, 0, "user pass", -1, 0, "GSM 6.10", "", "", "", 0, ""},
      {"1.2.3.4", 65535, 65535, "*", 4096, 4096, "", "N", "5000", "5001", -1, "x"},
  };
  for (const auto& call : cases) {
    const auto argv = ViewerCommandLineFor(call).toArgv("/run/velmo/tessaro");
    std::vector<const char*> pointers;
    for (const auto& a : argv) pointers.push_back(a.c_str());
    const auto line = L::fromArgv(static_cast<int>(pointers.size()), pointers.data());
    ASSERT_TRUE(line.hasFields);
    EXPECT_EQ(line.field(L::kIp), call.ip);
    EXPECT_EQ(DecimalField(line.field(L::kPort)), call.port);
    EXPECT_EQ(DecimalField(line.field(L::kAudioPort)), call.audioport);
    EXPECT_EQ(line.field(L::kAuthenticationData), call.authenticationdatatosend);
    EXPECT_EQ(DecimalField(line.field(L::kVideoWidth)), call.videowidth);
    EXPECT_EQ(DecimalField(line.field(L::kVideoHeight)), call.videoheight);
    EXPECT_EQ(line.field(L::kAudioCodec), call.audiocodec);
    EXPECT_EQ(line.field(L::kRequestCallback), call.requestCallback);
    EXPECT_EQ(line.field(L::kCallbackPort), call.callbackPort);
    EXPECT_EQ(line.field(L::kCallbackAudioPort), call.callbackAudioPort);
    EXPECT_EQ(DecimalField(line.field(L::kAudioOutDeviceIndex)), call.audioOutDeviceIndex);
    EXPECT_EQ(line.field(L::kInstanceGuid), call.instanceGuidText);
    EXPECT_EQ(line.field(L::kStartedBy), L::kFromClient);
  }
}

}  // namespace
}  // namespace velmo::viewer
