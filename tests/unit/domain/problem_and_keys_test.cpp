/*
 * Pins the JSON text and the decoding errors of problem details, key sets and request bodies.
 * Values are marshalled and compared with literal text, which fixes the member order and the
 * treatment of empty members, and several are read back and compared with the original. Decoding
 * errors say what was being read and then, where known, which key or member was at fault. Setting
 * the instance of a problem and taking the code from its type are covered as well.
 */
#include <string>

#include <gtest/gtest.h>

#include "domain/api_error.h"
#include "domain/jwk.h"
#include "domain/request_bodies.h"

namespace korvel::domain {
namespace {

TEST(APIErrorTest, Operations) {
  APIError e{.type = "urn:korvel:payload.not_found",
             .title = "Not Found",
             .status = 404,
             .detail = "payload not found",
             .instance = ""};
  EXPECT_EQ(e.Error(), "payload not found");
  EXPECT_EQ(e.GetStatus(), 404);
  EXPECT_EQ(APIError::ContentType(), "application/problem+json");
  // The value is trimmed before it is stored, and the first one wins: the later call with /other
  // changes nothing.
  e.SetErrorInstance("  /api/v1/payloads/job-1 ");
  EXPECT_EQ(e.instance, "/api/v1/payloads/job-1");
  e.SetErrorInstance("/other");
  EXPECT_EQ(e.instance, "/api/v1/payloads/job-1");
  // An instance made of blanks counts as unset, so it may still be replaced.
  APIError blank{.type = "", .title = "", .status = 0, .detail = "", .instance = "   "};
  blank.SetErrorInstance("/x");
  EXPECT_EQ(blank.instance, "/x");
}

TEST(APIErrorTest, ErrorCodeFromType) {
  struct Case {
    const char* type;
    const char* code;
  };
  // White space is trimmed around the whole type and again after the prefix, so the second entry
  // yields the same code as the first. The prefix must match in case and include its last colon.
  // Without it the result is an empty string, the same as for a prefix with nothing behind it.
  const Case cases[] = {
      {"urn:korvel:auth.otp_required", "auth.otp_required"},
      {"  urn:korvel:  auth.otp_required \t", "auth.otp_required"},
      {"urn:korvel:", ""},
      {"urn:korvel", ""},
      {"URN:KORVEL:auth.otp_required", ""},
      {"urn:other:auth.otp_required", ""},
      {"https://example.com/probs/out-of-credit", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ErrorCodeFromType(c.type), c.code);
  }
}

TEST(APIErrorTest, JsonLeavesOutEmptyMembers) {
  // A status of 0 counts as empty, so a default problem has no members at all.
  EXPECT_EQ(MarshalAPIError(APIError{}), "{}");
  APIError e{.type = "urn:korvel:payload.not_found",
             .title = "Not Found",
             .status = 404,
             .detail = "payload not found",
             .instance = "/p"};
  std::string text = MarshalAPIError(e);
  EXPECT_EQ(text, R"({"type":"urn:korvel:payload.not_found","title":"Not Found","status":404,)"
                  R"("detail":"payload not found","instance":"/p"})");
  EXPECT_EQ(UnmarshalAPIError(text).value(), e);
  // Three different failures for one member: a value of the wrong JSON type, a number with a
  // fraction, and a whole number that does not fit. The last one, 18446744073709551615, is 2^64 -
  // 1, so its form is fine and the message speaks of the range.
  EXPECT_EQ(UnmarshalAPIError(R"({"status":"404"})").error().Text(),
            "decode problem details: member \"status\": expected integer, got string");
  EXPECT_EQ(UnmarshalAPIError(R"({"status":404.5})").error().Text(),
            "decode problem details: member \"status\": expected an integer, got 404.5");
  EXPECT_EQ(UnmarshalAPIError(R"({"status":18446744073709551615})").error().Text(),
            "decode problem details: member \"status\": number 18446744073709551615 out of range");
}

TEST(JWKSTest, RoundTripAndBadInput) {
  // The second key is left empty on purpose: its members are written as empty strings, whereas
  // problem details leave theirs out.
  JWKS set{
      .keys = {JWK{.kty = "RSA", .use = "sig", .alg = "RS256", .kid = "central-key-2026-01", .n = "sXch", .e = "AQAB"},
               JWK{}}};
  std::string text = MarshalJWKS(set);
  EXPECT_EQ(text, R"({"keys":[{"kty":"RSA","use":"sig","alg":"RS256","kid":"central-key-2026-01","n":"sXch",)"
                  R"("e":"AQAB"},{"kty":"","use":"","alg":"","kid":"","n":"","e":""}]})");
  EXPECT_EQ(UnmarshalJWKS(text).value(), set);
  // A missing member and a null both read as an empty set, but an object in place of the array is
  // an error.
  EXPECT_TRUE(UnmarshalJWKS("{}").value().keys.empty());
  EXPECT_TRUE(UnmarshalJWKS(R"({"keys":null})").value().keys.empty());
  EXPECT_EQ(UnmarshalJWKS(R"({"keys":{}})").error().Text(),
            "decode key set: member \"keys\": expected array, got object");
  // Keys are counted from 0, so the fault in the second element is reported as key 1. The first
  // element has nothing but kty and raises no error, so absent members are accepted.
  EXPECT_EQ(UnmarshalJWKS(R"({"keys":[{"kty":"RSA"},{"n":7}]})").error().Text(),
            "decode key set: key 1: member \"n\": expected string, got number");
  EXPECT_EQ(UnmarshalJWKS(R"({"keys":[3]})").error().Text(),
            "decode key set: key 0: expected a JSON object, got number");
}

TEST(RequestBodiesTest, Forms) {
  // Bodies differ in how they treat an empty name: the korvel body leaves it out, the app body
  // writes it as an empty string.
  EXPECT_EQ(MarshalBody(RegisterKorvelBody{}), "{}");
  EXPECT_EQ(MarshalBody(RegisterKorvelBody{.name = "line-3"}), R"({"name":"line-3"})");
  EXPECT_EQ(MarshalBody(RegisterAppBody{}), R"({"name":""})");
  EXPECT_EQ(MarshalBody(RegisterAdminBody{.name = "ada", .email = "ada@example.com"}),
            R"({"name":"ada","email":"ada@example.com"})");
  // An empty token list is written as [], neither null nor left out.
  EXPECT_EQ(MarshalBody(ControllerTokenRequestBody{}), R"({"korvel_presentation_tokens":[],"controller":""})");
  ControllerTokenRequestBody body{.korvel_presentation_tokens = {"t1", "t2"}, .controller = "ops@example.com"};
  std::string text = MarshalBody(body);
  EXPECT_EQ(text, R"({"korvel_presentation_tokens":["t1","t2"],"controller":"ops@example.com"})");
  EXPECT_EQ(UnmarshalControllerTokenRequestBody(text).value(), body);
  EXPECT_EQ(UnmarshalRegisterKorvelBody("{}").value(), RegisterKorvelBody{});
  EXPECT_EQ(UnmarshalRegisterAdminBody(R"({"name":"ada","email":"ada@example.com"})").value(),
            (RegisterAdminBody{.name = "ada", .email = "ada@example.com"}));
  EXPECT_EQ(UnmarshalRegisterAppBody(R"({"name":1})").error().Text(),
            "decode request body: member \"name\": expected string, got number");
  // Compares only the beginning, which leaves the wording of the parser after it open.
  EXPECT_TRUE(UnmarshalRegisterAppBody("{").error().Text().starts_with("decode request body: parse error"));
}

}  // namespace
}  // namespace korvel::domain
