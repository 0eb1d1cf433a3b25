#include "http/RequestFields.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

struct Expected {
    int connect;
    std::string verb, url, version, authority, path, port, host;
};

void ExpectFields(const std::string& line, const Expected& e)
{
    SCOPED_TRACE(line);
    CRequestFields f;
    f.ParseRequest(line);
    EXPECT_EQ(f.m_strRequestLine, line);
    EXPECT_EQ(f.m_bConnect, e.connect);
    EXPECT_EQ(f.m_strVerb, e.verb);
    EXPECT_EQ(f.m_strUrl, e.url);
    EXPECT_EQ(f.m_strVersion, e.version);
    EXPECT_EQ(f.m_strAuthority, e.authority);
    EXPECT_EQ(f.m_strPath, e.path);
    EXPECT_EQ(f.m_strPort, e.port);
    EXPECT_EQ(f.m_strHost, e.host);
}

const Expected kNothing{0, "", "", "", "", "", "", ""};

} // namespace

TEST(ParseRequest, AbsoluteUrls)
{
    ExpectFields("GET http://server1:8010/a/b?c=1 HTTP/1.1\r\n",
                 {0, "GET", "server1:8010/a/b?c=1", "HTTP/1.1", "server1:8010", "/a/b?c=1", "8010",
                  "server1"});
    ExpectFields("get HTTP://server1/ HTTP/1.0\r\n",
                 {0, "get", "server1/", "HTTP/1.0", "server1", "/", "80", "server1"});
    // https:// defaults to 443: such a request goes there over TLS, never in clear text to 80.
    ExpectFields("GET https://server1/x HTTP/1.0\r\n",
                 {0, "GET", "server1/x", "HTTP/1.0", "server1", "/x", "443", "server1"});
    ExpectFields("POST hTtPs://10.0.0.1:8443/ HTTP/1.1\r\n",
                 {0, "POST", "10.0.0.1:8443/", "HTTP/1.1", "10.0.0.1:8443", "/", "8443",
                  "10.0.0.1"});
    // Several spaces, and the one-line header's blank line, change nothing.
    ExpectFields("GET   http://server1/a   HTTP/1.0\r\n\r\n",
                 {0, "GET", "server1/a", "HTTP/1.0", "server1", "/a", "80", "server1"});
}

TEST(ParseRequest, UserInfoIsNoHost)
{
    ExpectFields("GET http://u:pw@127.0.0.1:81/ HTTP/1.1\r\n",
                 {0, "GET", "u:pw@127.0.0.1:81/", "HTTP/1.1", "u:pw@127.0.0.1:81", "/", "81",
                  "127.0.0.1"});
    ExpectFields("GET http://127.0.0.1:pw@x.invalid:82/b HTTP/1.1\r\n",
                 {0, "GET", "127.0.0.1:pw@x.invalid:82/b", "HTTP/1.1", "127.0.0.1:pw@x.invalid:82",
                  "/b", "82", "x.invalid"});
}

TEST(ParseRequest, Connect)
{
    for (const char* verb : {"CONNECT", "Connect", "connect"}) {
        ExpectFields(verb + " server1:443 HTTP/1.0\r\n"s,
                     {1, verb, "", "HTTP/1.0", "server1:443", "", "443", "server1"});
    }
    ExpectFields("CONNECT server1 HTTP/1.0\r\n",
                 {1, "CONNECT", "", "HTTP/1.0", "server1", "", "80", "server1"});
    // The whole token must be the keyword.
    ExpectFields("CONNECTX server1:443 HTTP/1.0\r\n",
                 {0, "CONNECTX", "", "HTTP/1.0", "", "", "", ""});
}

TEST(ParseRequest, NoHostKnown)
{
    // No "/" after the host.
    ExpectFields("GET http://server1 HTTP/1.0\r\n",
                 {0, "GET", "server1", "HTTP/1.0", "", "", "", ""});
    // No scheme: the URL is dropped.
    ExpectFields("GET /index.html HTTP/1.0\r\n", {0, "GET", "", "HTTP/1.0", "", "", "", ""});
    ExpectFields("GET ftp://server1/ HTTP/1.0\r\n", {0, "GET", "", "HTTP/1.0", "", "", "", ""});
    ExpectFields("GET http:/server1/ HTTP/1.0\r\n", {0, "GET", "", "HTTP/1.0", "", "", "", ""});
    // Other token counts set only the request line.
    ExpectFields("GET http://server1/\r\n", kNothing);
    ExpectFields("GET http://server1/ HTTP/1.0 extra\r\n", kNothing);
    ExpectFields("CONNECT server1:443\r\n", kNothing);
    ExpectFields("", kNothing);
    ExpectFields("\r\n", kNothing);
}

TEST(ParseRequest, AuthorityPartsDecidePort)
{
    // A port is digits only: "1:2" is none, and the authority names no host.
    ExpectFields("GET http://a:1:2/ HTTP/1.0\r\n",
                 {0, "GET", "a:1:2/", "HTTP/1.0", "a:1:2", "/", "", ""});
    // ... but a bare number is no host: "8080" would be read as the address 0.0.31.144.
    ExpectFields("GET http://:8080/ HTTP/1.0\r\n",
                 {0, "GET", ":8080/", "HTTP/1.0", ":8080", "/", "", ""});
    ExpectFields("GET http://server1:/ HTTP/1.0\r\n",
                 {0, "GET", "server1:/", "HTTP/1.0", "server1:", "/", "80", "server1"});
    ExpectFields("CONNECT : HTTP/1.0\r\n", {1, "CONNECT", "", "HTTP/1.0", ":", "", "", ""});
}

TEST(ParseRequest, BracketedAddressesAndHostsThatPointElsewhere)
{
    ExpectFields("GET http://[2001:db8::1]:8080/x HTTP/1.1\r\n",
                 {0, "GET", "[2001:db8::1]:8080/x", "HTTP/1.1", "[2001:db8::1]:8080", "/x", "8080",
                  "2001:db8::1"});
    ExpectFields("GET http://u:p@[::1]/ HTTP/1.1\r\n",
                 {0, "GET", "u:p@[::1]/", "HTTP/1.1", "u:p@[::1]", "/", "80", "::1"});
    ExpectFields("CONNECT [::1]:443 HTTP/1.1\r\n",
                 {1, "CONNECT", "", "HTTP/1.1", "[::1]:443", "", "443", "::1"});
    // Malformed brackets and numeric shorthands (more in the proxy's hostile input tests).
    for (const std::string& authority : {"[::1"s, "[::1]x"s, "[1.2.3.4]"s, "1"s, "0x7f.1"s, "a..b"s,
                                        "[::\0x]"s, "127.0.0.1\0x"s})
        ExpectFields("CONNECT " + authority + " HTTP/1.1\r\n", {1, "CONNECT", "", "HTTP/1.1", authority, "", "", ""});
}

TEST(ParseRequest, TokensStopAtTheFirstLineFeed)
{
    ExpectFields("GET http://server1/\nHost: x HTTP/1.0\r\n", kNothing);
    ExpectFields("GET http://s\0rv/ HTTP/1.0\r\n"s,
                 {0, "GET", "s\0rv/"s, "HTTP/1.0", "s\0rv"s, "/", "", ""});
}

TEST(ParseRequest, SecondParseLeavesNothingOfTheFirst)
{
    CRequestFields f;
    f.ParseRequest("CONNECT server1:443 HTTP/1.0\r\n");
    f.m_strRequestLine = "GET /x HTTP/1.0\r\n";
    f.ParseRequest(f.m_strRequestLine); // its own field as the argument
    EXPECT_EQ(f.m_strRequestLine, "GET /x HTTP/1.0\r\n");
    EXPECT_EQ(f.m_bConnect, 0);
    EXPECT_EQ(f.m_strVerb, "GET");
    EXPECT_EQ(f.m_strAuthority, "");
    EXPECT_EQ(f.m_strHost, "");
    EXPECT_EQ(f.m_strPort, "");
}

TEST(ParseRequest, DebugEntryCarriesTheFirst200BytesOfTheLine)
{
    const std::string line = "GET http://server1/" + std::string(500 - 32, 'x') + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(line.size(), 500u);
    EXPECT_EQ(CRequestFields::DebugLine(line),
              "CProxy::Parse Request - 300 bytes\r\n" + line.substr(0, 200) + "\r\n");
    EXPECT_EQ(CRequestFields::DebugLine("CONNECT a\0b:443 HTTP/1.0\r\n"s),
              "CProxy::Parse Request - 300 bytes\r\nCONNECT a\0b:443 HTTP/1.0\r\n\r\n"s);
}

TEST(ParseRequest, AuthorityEndsWhereRfc3986EndsIt)
{
    // {URL, host, port}: "?" and "#" end the authority (without a path no host is known); "\\",
    // a second "@", a port of other than digits or text after a "]" make it no authority.
    const std::string cases[][3] = {
        {"http://127.0.0.3:81?@127.0.0.2:82/", "", ""}, {"http://127.0.0.3:81#@127.0.0.2:82/", "", ""},
        {"http://127.0.0.3:81/?@127.0.0.2:82/", "127.0.0.3", "81"},
        {"http://127.0.0.3:81\\@127.0.0.2:82/", "", ""}, {"http://a@b@127.0.0.2:82/", "", ""},
        {"http://127.0.0.2:82]/", "", ""}, {"http://[::1]:82]/", "", ""}, {"http://h\x7f:1/", "", ""},
        // A fully qualified name's last dot is valid; what connects is the name without it.
        {"http://localhost.:82/", "localhost", "82"}, {"http://u:p@127.0.0.2./", "127.0.0.2", "80"},
        {"http://a../", "", ""}, {"http://./", "", ""}};
    for (const auto& [url, host, port] : cases) {
        CRequestFields f;
        f.ParseRequest("GET " + url + " HTTP/1.1\r\n");
        EXPECT_EQ(std::string(f.m_strHost) + " " + std::string(f.m_strPort), host + " " + port) << url;
    }
}

TEST(ParseRequest, ACopyViewsItsOwnLine)
{
    auto original = std::make_unique<CRequestFields>();
    original->ParseRequest("GET http://server1:81/x HTTP/1.1\r\n");
    CRequestFields copy = *original;
    CRequestFields assigned;
    assigned = *original;
    original.reset(); // a view into its line would now point at freed bytes
    for (const CRequestFields* f : {&copy, &assigned}) {
        EXPECT_EQ(f->m_strVerb, "GET");
        EXPECT_EQ(f->m_strPath, "/x");
        EXPECT_EQ(std::string(f->m_strHost) + ":" + std::string(f->m_strPort), "server1:81");
    }
}

TEST(ParseRequest, PlainLineReadsAsParseRequestLineReadsIt)
{
    for (const std::string line : {"G(T /x HTTP/1.1\n", "GET /x XTTP/1.1\r\n", "GET  /x HTTP/1.1\r\n",
                                   "GET /x\rHTTP/1.1 HTTP/1.1\r\n", "GET /x HTTP/1.1\r\r\n", "GET http://a/x HTTP/1.1\r\n"}) {
        CRequestFields f;
        f.ParseRequest(line);
        SRequestLine want, got;
        const bool parsed = ParseRequestLine(std::string_view(line).substr(0, line.find_first_of("\r\n")), want);
        const bool plain = std::count(line.begin(), line.end(), ' ') == 2 && line.find('\r') >= line.size() - 2;
        EXPECT_EQ(std::pair(f.m_bPlainLine, f.PlainRequestLine(got)), std::pair(plain, plain && parsed)) << line;
        EXPECT_TRUE(!plain || !parsed || (got.target == want.target && got.version == want.version)) << line;
    }
}
