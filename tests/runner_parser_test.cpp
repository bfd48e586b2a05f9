// The scenario language as the runner reads it: what each line means, and what it refuses.
#include <gtest/gtest.h>

#include "tools/tavrin-sim/scenario.h"
#include "tests/runner_parse.h"
#include "machine/words.h"

namespace scenario {
namespace {

// Reads a scenario text through Parse and hands back the operation of its last command as a T, so
// a test can put setup lines first and the line it is about at the end. Failures are recorded with
// ADD_FAILURE rather than thrown, and a default T is returned, so T must be default-constructible
// and the caller's own checks still run on that empty value. A refused text therefore shows up
// twice or more: once from Parse with the reason, then here as a text without a command. Texts
// that should be refused go to ParseScenario directly, and mostly through ExpectRefused below.
template <typename T>
T Last(const std::string& text) {
  Scenario scenario = Parse(text);
  if (scenario.commands.empty()) {
    ADD_FAILURE() << "no command in:\n" << text;
    return T{};
  }
  // get_if gives null for another kind instead of throwing. The pointer leads into the local
  // scenario, so the operation has to leave this function as a copy.
  const T* op = std::get_if<T>(&scenario.commands.back().operation);
  if (!op) {
    ADD_FAILURE() << "last command has another kind in:\n" << text;
    return T{};
  }
  return *op;
}

// The parse refused the text at `line` with a message that holds `message`.
void ExpectRefused(const std::variant<Scenario, ParseError>& parsed, const std::string& text, int line,
                   const std::string& message) {
  // ASSERT_TRUE returns from this helper alone, which is why the helper must return void; a caller
  // looping over a table goes on with its next case. Without this stop, std::get below would throw
  // on a text that was accepted.
  ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << text;
  const ParseError& error = std::get<ParseError>(parsed);
  EXPECT_EQ(error.line, line) << text;
  // The message is matched by a part of it, so its wording may grow around that part without
  // breaking the tables.
  EXPECT_NE(error.message.find(message), std::string::npos) << text << "\n gave: " << error.message;
}

// The result is dereferenced unchecked, so the word has to be one that LayoutFromWord knows; the
// same goes for M and mode words.
Guid L(const char* word) { return *machine::LayoutFromWord(word); }
Guid M(const char* word) { return *machine::ModeFromWord(word); }
// Keeps the data's bytes one for one, the terminating zero included, so a comparison must spell
// out that zero too.
std::string Sz(const RegData& data) { return std::string(data.bytes.begin(), data.bytes.end()); }

// The cases are mostly raw strings, so a backslash seen here is a backslash in the scenario text.
// Inside quotes \" is the one escape: a\"b reads as a"b, while a\\b keeps both backslashes, which
// lets registry and device paths be pasted unchanged. Outside quotes a # starts a comment even
// with no blank before it, so Key#comment reads as Key.
TEST(RunnerParser, QuotedWordsKeepBackslashesAndTurnEscapedQuotesIntoQuotes) {
  struct Case {
    const char* line;
    const char* key;
  };
  const Case cases[] = {
      {R"(registry key hklm "System\CurrentControlSet\Enum")", R"(System\CurrentControlSet\Enum)"},
      {R"(registry key hklm "a\"b")", R"(a"b)"},
      {R"(registry key hklm "a\\b")", R"(a\\b)"},
      {R"(registry key hklm "\\?\pci#ven#x")", R"(\\?\pci#ven#x)"},  // # inside quotes is text
      {R"(registry key hklm "with blanks  inside")", "with blanks  inside"},
      {R"(registry key hklm Plain\Key # a comment)", R"(Plain\Key)"},
      {R"(registry key hklm "")", ""},
      {"registry key hklm Key#comment", "Key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Last<RegistryKey>(c.line).key, c.key) << c.line;
  }
}

// Substitution has to work through a chain of lets: BASE is System\X, DEV becomes System\X\Dev,
// and the key that uses both reads System\X\Dev\DirectSound System\X. The C++ literals double each
// backslash; the scenario text has single ones.
TEST(RunnerParser, LetTextsAreSubstitutedInLaterQuotedWordsOnly) {
  auto key = Last<RegistryKey>(
      "let BASE \"System\\X\"\n"
      "let DEV \"${BASE}\\Dev\"\n"
      "registry key hklm \"${DEV}\\DirectSound ${BASE}\"\n");
  EXPECT_EQ(key.key, "System\\X\\Dev\\DirectSound System\\X");
  // An unquoted word is taken as it stands.
  EXPECT_EQ(Last<RegistryKey>("let A \"x\"\nregistry key hklm ${A}").key, "${A}");
  // A later let replaces an earlier text of the same name.
  EXPECT_EQ(Last<RegistryKey>("let A \"x\"\nlet A \"y\"\nregistry key hklm \"${A}\"").key, "y");
  // A dollar sign without a brace is text.
  EXPECT_EQ(Last<RegistryKey>("registry key hklm \"$A $\"").key, "$A $");
}

// Numbers must fit 32 bits without a sign. The count of expect posts serves as the probe, since it
// is a plain number with nothing else on the line to go wrong.
TEST(RunnerParser, NumbersAreDecimalOrHexadecimal) {
  struct Case {
    const char* word;
    uint32_t value;
  };
  // A leading zero does not mean octal: 010 is ten. The last two entries are the largest value in
  // both notations, and the refused list below holds the next value up in each.
  const Case cases[] = {{"0", 0}, {"10", 10}, {"010", 10}, {"0x10", 16}, {"0xfF", 255}, {"4294967295", 0xFFFFFFFFu}, {"0xFFFFFFFF", 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    EXPECT_EQ(Last<ExpectPosts>(std::string("expect posts ") + c.word).count, c.value) << c.word;
  }
  // Each word breaks one rule: a prefix without digits, a letter in a decimal number, a sign, one
  // past the 32-bit range in both notations, quotes around a number, and a fraction.
  for (const char* bad : {"0x", "1a", "-1", "4294967296", "0x100000000", "\"3\"", "1.5"}) {
    // ParseScenario is called directly because Parse would record the expected refusal as a test
    // failure.
    auto parsed = ParseScenario(std::string("expect posts ") + bad);
    // Stops the whole test at the first word that is accepted, since std::get on the next line
    // would throw for it.
    ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << bad;
    EXPECT_NE(std::get<ParseError>(parsed).message.find("decimal or 0x hexadecimal"), std::string::npos) << bad;
  }
}

// Each name stands for the numbers a program would get from a version query, so a wrong entry
// would make the module see another Windows.
TEST(RunnerParser, WindowsNamesGivePlatformMajorMinor) {
  struct Case {
    const char* line;
    uint32_t platform, major, minor, sp;
    WindowsVersion::Query query;
  };
  using Q = WindowsVersion::Query;
  // The 95, 98 and Me line has platform 1 and the NT line platform 2; 98 and Me differ from 95 in
  // the minor number alone. The sp and plain-query-only options may come in either order, and a
  // service pack left out reads as 0. The version form spells out platform, major and minor, as in
  // 2 6 3, for a release that has no name here.
  const Case cases[] = {
      {"windows 95", 1, 4, 0, 0, Q::Extended},       {"windows 98", 1, 4, 10, 0, Q::Extended},
      {"windows me", 1, 4, 90, 0, Q::Extended},      {"windows nt4", 2, 4, 0, 0, Q::Extended},
      {"windows 2000 sp 4", 2, 5, 0, 4, Q::Extended}, {"windows xp", 2, 5, 1, 0, Q::Extended},
      {"windows 2003 sp 1", 2, 5, 2, 1, Q::Extended}, {"windows vista", 2, 6, 0, 0, Q::Extended},
      {"windows 7", 2, 6, 1, 0, Q::Extended},        {"windows 8", 2, 6, 2, 0, Q::Extended},
      {"windows 10", 2, 10, 0, 0, Q::Extended},      {"windows xp sp 2 plain-query-only", 2, 5, 1, 2, Q::PlainOnly},
      {"windows xp plain-query-only sp 0x2", 2, 5, 1, 2, Q::PlainOnly},
      {"windows version 2 6 3 sp 1", 2, 6, 3, 1, Q::Extended},
      {"windows version 1 4 90", 1, 4, 90, 0, Q::Extended},
  };
  for (const auto& c : cases) {
    auto v = Last<SetWindows>(c.line).version;
    EXPECT_EQ(v.platformId, c.platform) << c.line;
    EXPECT_EQ(v.major, c.major) << c.line;
    EXPECT_EQ(v.minor, c.minor) << c.line;
    EXPECT_EQ(v.servicePack, c.sp) << c.line;
    EXPECT_EQ(v.query, c.query) << c.line;
  }
  // A failing query is a form of its own that names no release, so the numbers are not checked.
  EXPECT_EQ(Last<SetWindows>("windows version-query-fails").version.query, Q::Fails);
}

// A device line with nothing but a name must give a complete, working device. Tests and scenarios
// lean on these defaults, so changing one changes the meaning of each line that leaves the option
// out.
TEST(RunnerParser, DeviceDefaultsAreThoseOfTheFormat) {
  auto device = Last<AddDevice>("device \"Card-1-0-0-5-000000311\"").device;
  EXPECT_EQ(device.name, "Card-1-0-0-5-000000311");
  // The order matters as well as the content, because currentItem is an index into this list:
  // headphones is 0 and stereo, the default, is 1.
  std::vector<Guid> defaults = {L("headphones"), L("stereo"), L("quad"), L("5.1"), L("6.1"), L("7.1")};
  EXPECT_EQ(device.layouts, defaults);
  EXPECT_EQ(device.currentItem, 1u);  // the first item that is not headphones
  EXPECT_EQ(device.mode, M("gaming"));
  EXPECT_EQ(device.jackState, 0u);
  EXPECT_EQ(device.detection, 1u);
  EXPECT_TRUE(device.features.empty());
  EXPECT_FALSE(device.noFeatureListOnControl || device.withoutLayoutControl || device.withoutModeControl ||
               device.withoutJackControl || device.descriptorFails);
  EXPECT_TRUE(device.failures.empty());
}

// One long line mixes the options to show that none depends on its place. The layouts list has no
// end mark; it runs until a word that is no layout, here mode. Repeating without mode-control is
// accepted, unlike a second mode option, which the refusal table below rejects.
TEST(RunnerParser, DeviceOptionsInAnyOrder) {
  auto device = Last<AddDevice>(
      "device Card-A fails SelectItem current 7.1 layouts headphones 5.1 {01234567-89AB-CDEF-0123-456789ABCDEF} 7.1 none "
      "mode entertainment jack in detection 2 sync 0 sync unreadable feature 7 0x30 no-feature-list-on-control "
      "without mode-control without jack-control without mode-control descriptor-fails fails GetItem 2").device;
  EXPECT_EQ(device.name, "Card-A");
  // The size is asserted before the elements are read, as indexing past the end of a vector is
  // undefined. The same guard stands before features and failures.
  ASSERT_EQ(device.layouts.size(), 5u);
  // The text on the device line has capital hex digits and this one small ones; both must give the
  // same GUID.
  EXPECT_EQ(device.layouts[2], *machine::GuidFromText("{01234567-89ab-cdef-0123-456789abcdef}"));
  EXPECT_EQ(device.layouts[4], Guid{});
  // current 7.1 stands before the layouts on the line, so it can be resolved only once the whole
  // line is read. In headphones, 5.1, the GUID, 7.1, none it is at index 3; against the default
  // list it would have been 5.
  EXPECT_EQ(device.currentItem, 3u);
  EXPECT_EQ(device.mode, M("entertainment"));
  EXPECT_EQ(device.jackState, 1u);
  EXPECT_EQ(device.detection, 2u);
  // sync is a shorthand for feature 1, so the two sync options and feature 7 make three entries,
  // kept in the order of the line. The same id may appear twice, first readable with value 0 and
  // then unreadable.
  ASSERT_EQ(device.features.size(), 3u);
  EXPECT_TRUE(device.features[0].id == 1 && device.features[0].value == 0 && device.features[0].readable);
  EXPECT_TRUE(device.features[1].id == 1 && !device.features[1].readable);
  EXPECT_TRUE(device.features[2].id == 7 && device.features[2].value == 0x30 && device.features[2].readable);
  EXPECT_TRUE(device.noFeatureListOnControl);
  EXPECT_FALSE(device.withoutLayoutControl);
  EXPECT_TRUE(device.withoutModeControl && device.withoutJackControl && device.descriptorFails);
  ASSERT_EQ(device.failures.size(), 2u);
  // fails without a number is stored as nth 0, which is free for that meaning because calls are
  // counted from 1 and an explicit 0 is refused.
  EXPECT_EQ(device.failures[0].operation, machine::Operation::SelectItem);
  EXPECT_EQ(device.failures[0].nth, 0u);  // always
  EXPECT_EQ(device.failures[1].operation, machine::Operation::GetItem);
  EXPECT_EQ(device.failures[1].nth, 2u);
}

// The default skips headphones, so a list of nothing else needs a fallback, and that is index 0.
TEST(RunnerParser, CurrentDefaultsToTheFirstItemWhenEveryItemIsHeadphones) {
  EXPECT_EQ(Last<AddDevice>("device A layouts headphones headphones").device.currentItem, 0u);
  // stereo stands at 0 and at 2; a layout listed twice is found at its first place.
  EXPECT_EQ(Last<AddDevice>("device A layouts stereo 5.1 stereo current stereo").device.currentItem, 0u);
  // layouts with no words after it is a real empty list and must not fall back to the default six.
  EXPECT_TRUE(Last<AddDevice>("device A layouts").device.layouts.empty());
}

// The device descriptor's name field holds 512 bytes: a name that fills it is the longest there is.
TEST(RunnerParser, DeviceNamesUpToTheDescriptorsSize) {
  // Tests both ends of the range with the neighbours inside it. An empty quoted name is a valid
  // name, whereas a device line with no name at all is refused.
  for (size_t length : {0u, 1u, 511u, 512u}) {
    EXPECT_EQ(Last<AddDevice>("device \"" + std::string(length, 'n') + "\"").device.name.size(), length);
  }
  auto parsed = ParseScenario("device \"" + std::string(513, 'n') + "\"");
  ASSERT_TRUE(std::holds_alternative<ParseError>(parsed));
  EXPECT_NE(std::get<ParseError>(parsed).message.find("at most 512 bytes"), std::string::npos);
}

// The memory check looks where the module keeps a device's memory: a name of fewer than 64 bytes
// without a backslash as it stands, with only a '%' before two hexadecimal digits written "%25";
// one with a backslash with its backslash, '%', control bytes and bytes above 0x7F written as %XX;
// a longer name as its leading printable ASCII, "%00" and its SHA-256 digest.
TEST(RunnerParser, TheMemoryKeyOfANameEscapesWhatTheRegistryWouldNotKeepApart) {
  // The cases check that different names cannot end up sharing a key. 50% stands as it is because
  // no hex digits follow, but 50%4a becomes 50%254a, or it would look like an escaped byte. A
  // backslash must go because the registry would split the key there. 63 bytes still fit
  // unchanged, while 70 take the digest form: the readable lead is cut to 63 bytes and also stops
  // at the first %, so the last name keeps just its L before %00.
  const struct {
    std::string name;
    std::string key;
  } cases[] = {
      {"Card-1 (A)&#_.", "Card-1 (A)&#_."},
      {"Back\\slash", "Back%5Cslash"},
      {"Back\\sl%a\t\xC3", "Back%5Csl%25a%09%C3"},
      {"Fwd/slash", "Fwd/slash"},
      {"50%", "50%"},
      {"50%4a", "50%254a"},
      {"..", ".."},
      {"tab\tend", "tab\tend"},
      {"K\xC3\xA4", "K\xC3\xA4"},
      {"~\x7F", "~\x7F"},
      {std::string(63, 'L'), std::string(63, 'L')},
      {std::string(70, 'L'), std::string(63, 'L') + "%0082ED8ABE9B7CEBA56A39DA5E8FDCF6C6FBD284B5657BA50BBF85D3360C18D8CC"},
      {"L%" + std::string(68, 'L'), "L%006D11347278B97D7EE7D1B83E013CD7F1D90A1B898AB928274A1D970FC343911C"},
  };
  for (const auto& c : cases) {
    // The second argument is appended as the last key level, so each mode has its own memory below
    // the device's key.
    EXPECT_EQ(MemoryKey(c.name, "Gaming"), std::string("Software\\Quivel Tech\\RaDazazi\\") + c.key + "\\Gaming") << c.name;
  }
}

// Endpoints are addressed by their order in the text, counted from 0, so the setup needs two for
// index 1 to be valid.
TEST(RunnerParser, EndpointChecks) {
  const std::string setup = "endpoint A\nendpoint B\n";
  auto channels = Last<ExpectEndpoint>(setup + "expect endpoint 1 channels 6");
  EXPECT_EQ(channels.endpoint, 1);
  EXPECT_EQ(channels.what, ExpectEndpoint::What::Channels);
  EXPECT_EQ(channels.value, std::optional<uint32_t>(6));
  // none leaves the optional empty instead of storing a special number. It has to, as 0xFFFFFFFF,
  // the obvious candidate, is itself an accepted speaker mask a few lines down.
  EXPECT_FALSE(Last<ExpectEndpoint>(setup + "expect endpoint 0 channels none").value);
  auto speakers = Last<ExpectEndpoint>(setup + "expect endpoint 0 speakers 0xFFFFFFFF");
  EXPECT_EQ(speakers.what, ExpectEndpoint::What::Speakers);
  EXPECT_EQ(speakers.value, std::optional<uint32_t>(0xFFFFFFFFu));
  EXPECT_FALSE(Last<ExpectEndpoint>(setup + "expect endpoint 0 speakers none").value);
}

TEST(RunnerParser, EndpointOptions) {
  // The braces and dots of an endpoint id are plain text here: a brace means something to the
  // parser only after a dollar sign. The rest of the line is left out to show the defaults, an
  // active endpoint with a format, two channels and mask 0x3.
  auto plain = Last<AddEndpoint>("endpoint \"{0.0.0.00000000}.{x}\"").endpoint;
  EXPECT_TRUE(plain.hasFormat && plain.hasSpeakers && plain.active);
  EXPECT_EQ(plain.channels, 2u);
  EXPECT_EQ(plain.formatSize, 40u);
  EXPECT_EQ(plain.speakers, 0x3u);
  EXPECT_EQ(plain.topology, EndpointTopology::OtherPart);

  // The three properties must come out in the order of the line. prop gives a wide text and
  // prop-lpstr a narrow one, and the choice holds for that one property: d is wide again after the
  // narrow c.
  auto full = Last<AddEndpoint>(
      "endpoint E channels 6 format-size 18 speakers 0x3F prop \"a b\" prop-lpstr \"c\" prop d spdif inactive").endpoint;
  EXPECT_EQ(full.channels, 6u);
  EXPECT_EQ(full.formatSize, 18u);
  EXPECT_EQ(full.speakers, 0x3Fu);
  ASSERT_EQ(full.properties.size(), 3u);
  EXPECT_TRUE(full.properties[0].text == "a b" && full.properties[0].wide);
  EXPECT_TRUE(full.properties[1].text == "c" && !full.properties[1].wide);
  EXPECT_TRUE(full.properties[2].text == "d" && full.properties[2].wide);
  EXPECT_EQ(full.topology, EndpointTopology::Spdif);
  EXPECT_FALSE(full.active);

  // no-format and speakers none clear flags of their own, so an endpoint without a value differs
  // from one whose value is 0.
  auto bare = Last<AddEndpoint>("endpoint E no-format speakers none topology unconnected").endpoint;
  EXPECT_FALSE(bare.hasFormat);
  EXPECT_FALSE(bare.hasSpeakers);
  EXPECT_EQ(bare.topology, EndpointTopology::Unconnected);
  // Only spdif and topology exclude each other: channels may go with no-format.
  auto later = Last<AddEndpoint>("endpoint E channels 6 no-format format-size 18").endpoint;
  // no-format wins wherever it stands, even with format-size after it, yet the channel count is
  // still kept.
  EXPECT_FALSE(later.hasFormat);
  EXPECT_EQ(later.channels, 6u);
  EXPECT_EQ(Last<AddEndpoint>("endpoint E topology none").endpoint.topology, EndpointTopology::None);
}

// Each type word fixes both the registry type and the byte form of the data, and RegData is
// compared as a whole so that neither can drift.
TEST(RunnerParser, RegistryValuesAndTheirTypes) {
  auto dword = Last<RegistrySet>("registry set hklm \"K\" \"Speaker Configuration\" dword 0x140004");
  // A dword is stored little-endian: 0x140004 becomes 04 00 14 00.
  EXPECT_EQ(dword.data, (RegData{kRegDword, {0x04, 0x00, 0x14, 0x00}}));
  EXPECT_EQ(dword.value, "Speaker Configuration");
  EXPECT_EQ(dword.hive, Hive::LocalMachine);

  auto layout = Last<RegistrySet>("registry set hkcu K \"Speaker Mode\" layout 5.1");
  const Guid five = L("5.1");
  // The registry has no GUID type, so a layout is stored as binary data holding the GUID's bytes
  // in memory order.
  EXPECT_EQ(layout.data, (RegData{kRegBinary, std::vector<uint8_t>(five.bytes.begin(), five.bytes.end())}));
  EXPECT_EQ(layout.hive, Hive::CurrentUser);

  // Hex digits may be of either case but must come in pairs, so 00aBff is three bytes; an odd
  // count is refused in the table further down.
  EXPECT_EQ(Last<RegistrySet>("registry set hkcu K V binary 00aBff").data, (RegData{kRegBinary, {0x00, 0xAB, 0xFF}}));
  // Empty quotes are how a binary value of no bytes is written; leaving the data out altogether is
  // an error.
  EXPECT_EQ(Last<RegistrySet>("registry set hkcu K V binary \"\"").data, (RegData{kRegBinary, {}}));
  // An empty quoted name is accepted as the value's name. The backslash before x stays, as in
  // other quoted words.
  auto sz = Last<RegistrySet>("registry set hkcu K \"\" sz \"C:\\x y\"");
  EXPECT_EQ(sz.value, "");
  EXPECT_EQ(sz.data.type, kRegSz);
  // The stored bytes include the terminating zero, which a plain C string comparison would have
  // hidden.
  EXPECT_EQ(Sz(sz.data), std::string("C:\\x y") + '\0');

  // With a value name the line deletes that value, without one the key itself. The optional keeps
  // the two apart, since an empty name is still a name.
  auto deleteValue = Last<RegistryDelete>("registry delete hklm K \"V\"");
  ASSERT_TRUE(deleteValue.value.has_value());
  EXPECT_EQ(*deleteValue.value, "V");
  EXPECT_FALSE(Last<RegistryDelete>("registry delete hklm K").value.has_value());
}

// Key checks and value checks share their first words, so the parser decides by what follows the
// key: present or absent straight after it asks about the key, while a name and then a state or
// typed data asks about a value.
TEST(RunnerParser, RegistryChecksTellKeysFromValues) {
  auto key = Last<ExpectRegistryKey>("expect registry hkcu \"K\" absent");
  EXPECT_FALSE(key.present);
  EXPECT_TRUE(Last<ExpectRegistryKey>("expect registry hkcu \"K\" present").present);

  // A value named "absent" that must be absent.
  auto value = Last<ExpectRegistryValue>("expect registry hklm \"K\" \"absent\" absent");
  EXPECT_EQ(value.value, "absent");
  // A value that must be absent carries no data, which differs from a value that must exist with
  // empty data.
  EXPECT_FALSE(value.data.has_value());

  auto typed = Last<ExpectRegistryValue>("expect registry hklm K \"Speaker Configuration\" dword 6");
  ASSERT_TRUE(typed.data.has_value());
  EXPECT_EQ(*typed.data, (RegData{kRegDword, {6, 0, 0, 0}}));
  // Keeps the words as the scenario wrote them, next to the encoded bytes in data.
  EXPECT_EQ(typed.shown, "dword 6");
}

TEST(RunnerParser, ChangesAndChecksNameDevicesAndEndpointsSetUpEarlier) {
  // Gives device 0 and endpoints 0 and 1 to refer to, and starts the module, because an
  // endpoint-notify is refused unless it runs. Each check below appends one line to this text.
  const std::string setup = "device A layouts headphones stereo 5.1\nendpoint E\nendpoint F\nstart\n";
  EXPECT_EQ(Last<CardLayout>(setup + "card 0 layout 5.1").layout.guid, L("5.1"));
  EXPECT_EQ(Last<CardJack>(setup + "card 0 jack in").pluggedIn, true);
  EXPECT_EQ(Last<CardDetection>(setup + "card 0 detection 0").value, 0u);
  // The word is kept exactly as written, capitals included.
  EXPECT_EQ(Last<CardMode>(setup + "card 0 mode {01234567-89AB-CDEF-0123-456789ABCDEF}").mode.word,
            "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  auto notify = Last<CardNotify>(setup + "card 0 notify 0x809 0xC0001101");
  EXPECT_EQ(notify.code, 0x809u);
  // The parameter is signed, so a value with the top bit set, as status codes have, arrives as a
  // negative number: 0xC0001101 is -1073737471. The cast keeps the comparison between equal types.
  EXPECT_EQ(notify.parameter, static_cast<int32_t>(0xC0001101u));
  auto change = Last<EndpointChange>(setup + "endpoint-change 1 speakers 0x3F");
  EXPECT_EQ(change.endpoint, 1);
  // A change holds just what its line names. An empty optional says that channels were not
  // mentioned, which is not the same as a change to 0.
  EXPECT_FALSE(change.channels.has_value());
  // value_or turns an empty optional into 0, so a lost mask fails the comparison instead of
  // reading an optional without a value.
  EXPECT_EQ(change.speakers.value_or(0), 0x3Fu);
  auto pid = Last<EndpointNotify>(setup + "endpoint-notify 1 physical-speakers-pid 7");
  EXPECT_EQ(pid.kind, EndpointNotification::PhysicalSpeakersPid);
  EXPECT_EQ(pid.pid, 7u);
  // After device, a number followed by fails addresses a device already set up, and that form is
  // allowed after start, when setting up a new device is refused.
  auto fails = Last<DeviceFails>(setup + "device 0 fails GetItem 3");
  EXPECT_EQ(fails.device, 0);
  EXPECT_EQ(fails.failure.operation, machine::Operation::GetItem);
  EXPECT_EQ(fails.failure.nth, 3u);
  // The number before for picks the call and the one after it gives the length: the second
  // SelectItem takes 300 milliseconds.
  auto hangs = Last<DeviceHangs>(setup + "device 0 hangs SelectItem 2 for 300");
  EXPECT_EQ(hangs.device, 0);
  EXPECT_EQ(hangs.call.operation, machine::Operation::SelectItem);
  EXPECT_EQ(hangs.call.nth, 2u);
  EXPECT_EQ(hangs.milliseconds, 300u);
  // Without a call number nth is 0, as with fails, and the length may be hexadecimal.
  EXPECT_EQ(Last<DeviceHangs>("device A\ndevice 0 hangs GetCurrentItem for 0x10").call.nth, 0u);
  auto memory = Last<ExpectMemory>(setup + "expect memory 0 audiocreation stereo");
  // The scenario writes the mode in small letters, but the subkey has the registry's spelling, so
  // it can go straight into MemoryKey as the check below does.
  EXPECT_EQ(memory.modeSubkey, "AudioCreation");
  ASSERT_TRUE(memory.layout.has_value());
  EXPECT_EQ(memory.layout->guid, L("stereo"));
  EXPECT_EQ(MemoryKey("A", memory.modeSubkey), "Software\\Quivel Tech\\RaDazazi\\A\\AudioCreation");
  // none expects that nothing is remembered; the empty layout tells that from a remembered layout.
  EXPECT_FALSE(Last<ExpectMemory>(setup + "expect memory 0 gaming none").layout.has_value());
  EXPECT_EQ(Last<ExpectToolLaunch>(setup + "expect tool launch 2 \"{id} 0000003F\"").parameters, "{id} 0000003F");
  EXPECT_EQ(Last<ExpectCardCount>(setup + "expect card 0 feature-writes 1").what, ExpectCardCount::What::FeatureWrites);
  EXPECT_TRUE(std::holds_alternative<ExpectCardNotPaused>(Parse(setup + "expect card 0 paused no").commands.back().operation));
}

TEST(RunnerParser, CommandsKeepTheirLineAndTextAndCommentLinesBecomeNotes) {
  Scenario scenario = Parse("# The story\n\n  start   # go\nexpect posts 1\n");
  ASSERT_EQ(scenario.commands.size(), 3u);
  EXPECT_EQ(scenario.commands[0].line, 1);
  EXPECT_EQ(std::get<Note>(scenario.commands[0].operation).text, "The story");
  EXPECT_EQ(scenario.commands[1].line, 3);
  // The text is cut free of its indent, the trailing comment and the blanks before it.
  EXPECT_EQ(scenario.commands[1].text, "start");
  EXPECT_EQ(scenario.commands[2].line, 4);
  EXPECT_EQ(scenario.commands[2].text, "expect posts 1");
  EXPECT_TRUE(IsCheck(scenario.commands[2].operation));
  EXPECT_FALSE(IsCheck(scenario.commands[1].operation));
}

// Each case gives a text, the line the refusal must point at and a part of its message. Where an
// earlier line sets something up, the line number also proves that the setup was accepted and the
// last line was the one refused.
TEST(RunnerParser, RefusesWhatTheFormatDoesNotDefine) {
  struct Case {
    const char* text;
    int line;
    const char* message;  // a part of the message
  };
  const Case cases[] = {
      {"bogus", 1, "expected a command"},
      {"Start", 1, "expected a command"},
      {"\"start\"", 1, "expected a command"},
      {"start extra", 1, "expected the end of the line, found \"extra\""},
      {"windows xp sp", 1, "expected a service-pack number"},
      {"windows xp2", 1, "expected a Windows name"},
      {"windows xp\nwindows 7", 2, "one windows line"},
      {"windows version 2 6", 1, "expected a minor version"},
      {"windows version 2 6 1 plain-query-only", 1, "expected sp"},
      {"device \"A\" layouts 5.2", 1, "expected a layout"},
      {"device A current 7.1 layouts stereo", 1, "current to name one of the device's layouts"},
      {"device A mode gaming mode gaming", 1, "mode at most once"},
      {"device A mode surround", 1, "expected a mode"},
      {"device A jack maybe", 1, "expected in|out"},
      {"device A fails Foo", 1, "expected an operation"},
      {"device A fails GetItem 0", 1, "counted from 1"},
      {"device A sync", 1, "expected a sync value or unreadable"},
      {"device A without speaker-control", 1, "expected layout-control|mode-control|jack-control"},
      {"device A colour blue", 1, "expected a device option"},
      {"device", 1, "expected a device name"},
      {"card 0 jack in", 1, "device set up earlier (0 so far"},
      {"device A\ncard 1 jack in", 2, "device set up earlier (1 so far"},
      {"device A layouts stereo\ncard 0 layout 5.1", 2, "a layout that device 0 offers"},
      {"start\ndevice \"B\"", 2, "device DEV fails OPERATION"},
      {"start\nendpoint E", 2, "before the first start"},
      {"start\nstop\nwindows 7", 3, "before the first start"},
      {"device A\nstart\ndevice 0 fails Bogus", 3, "expected an operation"},
      {"endpoint E\nendpoint-notify 0 other", 2, "while the module runs"},
      {"endpoint E\nstart\nstop\nendpoint-notify 0 other", 4, "while the module runs"},
      {"endpoint E\nstart\nendpoint-notify 0 speakers", 3, "physical-speakers|physical-speakers-pid|other"},
      {"endpoint-change 0", 1, "endpoint set up earlier"},
      {"endpoint E\nendpoint-change 4294967295", 2, "endpoint set up earlier"},
      {"device A\ncard 0xFFFFFFFF jack in", 2, "device set up earlier"},
      {"endpoint E channels 65536", 1, "channel count up to 65535"},
      {"windows xp sp 65536", 1, "service-pack number up to 65535"},
      {"endpoint E\nendpoint-change 0 channels 2 channels 4", 2, "channels at most once"},
      {"endpoint E spdif topology none", 1, "either spdif or topology"},
      {"endpoint E topology open", 1, "expected none|unconnected"},
      {"endpoint-service fails Release", 1, "expected an operation"},
      {"shell fails ShellExecuteA", 1, "expected an operation (GetSystemDirectoryA)"},
      {"tool fine", 1, "expected ok|refused|missing|result"},
      {"device-service gone", 1, "expected absent"},
      {"interface \"{65E8773D-8F56-11D0-A3B9-00A0C9223196}\" \"p\"", 1, "an interface class GUID"},
      {"interface {65E8773D-8F56-11D0-A3B9-00A0C922319} p", 1, "an interface class GUID"},
      {"dsound \"A\"", 1, "expected a driver module name"},
      {"dsound A B fails", 1, "expected create-fails"},
      {"registry set hklm \"K\" \"V\" dword", 1, "expected a dword value"},
      {"registry set hklm \"K\" \"V\" binary abc", 1, "two digits per byte"},
      {"registry set hklm \"K\" \"V\" binary zz", 1, "two digits per byte"},
      {"registry set hklm \"K\" \"V\" qword 1", 1, "expected dword|layout|binary|sz"},
      {"registry set HKLM K V dword 1", 1, "expected hklm|hkcu"},
      {"registry remove hklm K", 1, "expected key|set|delete"},
      {"registry delete hklm K V W", 1, "the end of the line"},
      {"expect registry hklm K", 1, "a value name, present or absent"},
      {"expect registry hklm K V", 1, "expected dword|layout|binary|sz"},
      {"expect tool launch 0 \"x\"", 1, "counted from 1"},
      {"expect tool launch 1", 1, "the launch's parameters"},
      {"expect window visible", 1, "expected hidden|none"},
      {"expect leaks some", 1, "expected none"},
      {"device A\nexpect card 0 paused yes", 2, "expected no"},
      {"device A\nexpect memory 0 gaming", 2, "expected a layout"},
      {"expect endpoint 0 channels 2", 1, "endpoint set up earlier (0 so far"},
      {"endpoint E\nexpect endpoint 0 volume 2", 2, "expected channels|speakers"},
      {"endpoint E\nexpect endpoint 0 channels", 2, "expected a channel count"},
      {"endpoint E\nexpect endpoint 0 channels 65536", 2, "channel count up to 65535"},
      {"endpoint E\nexpect endpoint 0 speakers all", 2, "a speaker mask or none"},
      {"endpoint E\nexpect endpoint 0 speakers none 3", 2, "the end of the line"},
      {"expect nothing", 1, "expected card|registry|writes"},
      {"registry key hklm \"unterminated", 1, "closing quote"},
      {"registry key hklm abc\"def\"", 1, "a quote may only start a word"},
      {"registry key hklm \"abc\"def", 1, "a blank after the closing quote"},
      {"registry key hklm \"${NOPE}\"", 1, "defined by an earlier let, found ${NOPE}"},
      {"registry key hklm \"${OPEN\"", 1, "expected } to close"},
      {"let 1x \"a\"", 1, "expected a name of letters"},
      {"let A", 1, "expected a text after let A"},
      {"let A \"x\" \"y\"", 1, "expected the end of the line"},
      {"device A\ndevice 0 hangs GetCurrentItem", 2, "expected for"},
      {"device A\ndevice 0 hangs GetCurrentItem for 0", 2, "a hang of 1 to 600000 milliseconds"},
      {"device A\ndevice 0 hangs GetCurrentItem 2 for 600001", 2, "a hang of 1 to 600000 milliseconds"},
      {"device A\ndevice 0 hangs Unadvise for 10", 2, "expected an operation"},
      {"device A\ndevice 1 hangs GetItem for 10", 2, "a device set up earlier"},
      {"# fine\n\nstart\nstart stop", 4, "the end of the line"},
      // A byte-order mark counts only at the very start.
      {"start\n\xEF\xBB\xBFstart", 2, "expected a command"},
      // A burst holds changes only, and ends.
      {"device A\nstart\nburst\ncard 0 jack in\n", 5, "the end of the burst begun at line 3, found the end of the file"},
      {"device A\nstart\nburst\nburst\n", 4, "the end of the burst begun at line 3"},
      {"device A\nstart\nend\n", 3, "outside a burst"},
      {"device A\nstart\nburst\nend\n", 4, "a change in the burst begun at line 3"},
      {"device A\nstart\nburst\ncard 0 jack in\nexpect posts 0\nend\n", 5, "found \"expect\""},
      {"device A\nburst\nstart\nend\n", 3, "found \"start\""},
      {"device A\nstart\nburst\ncard 0 jack in\nwait 10\nend\n", 5, "found \"wait\""},
      {"device A\nstart\nburst now\n", 3, "expected the end of the line, found \"now\""},
  };
  for (const auto& c : cases) ExpectRefused(ParseScenario(c.text), c.text, c.line, c.message);
}

// A file that does nothing is the wrong file, never a pass; a text of no command is still a
// description of no device.
TEST(RunnerParser, AFileOfNoCommandIsRefused) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"", 1, "expected a command (let windows device device-service capture-interface interface dsound registry "
              "endpoint endpoint-service shell tool start stop unload card endpoint-change endpoint-notify wait expect), "
              "found an empty file"},
      {"\n \t\r\n\n", 1, "found an empty file"},
      {"\xEF\xBB\xBF", 1, "found an empty file"},
      {"# only a note\n\nlet A \"x\"\n# and another\n\n", 4, "found no command in the whole file"},
  };
  for (const auto& c : cases) {
    ExpectRefused(ParseScenarioFile(c.text), c.text, c.line, c.message);
    // The same texts must pass ParseScenario, so the rule belongs to ParseScenarioFile alone;
    // texts put together in tests may be empty.
    EXPECT_TRUE(std::holds_alternative<Scenario>(ParseScenario(c.text))) << c.text;
  }
  // One check is enough to make a valid file, even with no device and no start.
  EXPECT_TRUE(std::holds_alternative<Scenario>(ParseScenarioFile("# a note\nexpect posts 0")));
}

// Editors on Windows begin a UTF-8 file with a byte-order mark: the first line reads as without it.
TEST(RunnerParser, AByteOrderMarkBeforeTheFirstLineIsPassedOver) {
  // A hex escape in a C++ literal runs on for as long as hex digits follow. It ends here because w
  // is none; a text beginning with a letter from a to f, such as card, would need the literal
  // split after the mark.
  const Scenario scenario = Parse("\xEF\xBB\xBFwindows xp\nstart\n");
  ASSERT_EQ(scenario.commands.size(), 2u);
  EXPECT_EQ(scenario.commands[0].line, 1);
  // The mark must be gone from the stored text too, not just skipped when the command word is
  // looked up.
  EXPECT_EQ(scenario.commands[0].text, "windows xp");
  EXPECT_TRUE(std::holds_alternative<SetWindows>(scenario.commands[0].operation));
}

// Walks the allowed orders in one text: changes before the first start, a notification while the
// module runs, a card change after stop, a registry change after unload, a second start, and
// failures set while it runs again.
TEST(RunnerParser, StartCanFollowStopOrUnloadAndChangesNeedNoRunningModule) {
  const char* text =
      "device A\nendpoint E\n"
      "card 0 jack in\nregistry set hklm K V dword 1\nendpoint-change 0 channels 6\n"
      "start\nendpoint-notify 0 other\nstop\ncard 0 jack out\nunload\nregistry delete hklm K\nstart\n"
      "device 0 fails GetItem\ntool refused\nendpoint-service fails GetId 2\nshell fails GetSystemDirectoryA\n";
  auto parsed = ParseScenario(text);
  // The streamed message is evaluated only when the assertion fails, and then the variant does
  // hold a ParseError; on success std::get would throw.
  ASSERT_TRUE(std::holds_alternative<Scenario>(parsed)) << std::get<ParseError>(parsed).line << ": "
                                                      << std::get<ParseError>(parsed).message;
  // The scenario also keeps the names of its devices in the order they were set up.
  EXPECT_EQ(std::get<Scenario>(parsed).deviceNames, std::vector<std::string>{"A"});
}

// A burst's changes but its last are made at once with the next: no rest between them.
TEST(RunnerParser, ABurstMakesItsChangesAtOnceUpToItsLast) {
  const std::string text =
      "device A\nendpoint \"e\"\nstart\nburst  # together\ncard 0 jack in\n# the user, then Windows\n"
      "endpoint-change 0 channels 4\ntool refused\nend\ncard 0 jack out\n";
  const Scenario scenario = Parse(text);
  std::vector<std::pair<int, bool>> lines;
  for (const Command& command : scenario.commands)
    if (!std::holds_alternative<Note>(command.operation)) lines.push_back({command.line, command.withNext});
  const std::vector<std::pair<int, bool>> expected = {{1, false}, {2, false}, {3, false}, {5, true},
                                                      {7, true},  {8, false}, {10, false}};
  EXPECT_EQ(lines, expected);
}

// The words stand for the values ShellExecute returns, where more than 32 means success. ok is
// therefore held to that limit and not to one number, while refused and missing are the codes for
// access denied and file not found. result sets any value, here 0x21, or 33, the lowest success.
TEST(RunnerParser, ToolResults) {
  EXPECT_GT(Last<SetTool>("tool ok").result, 32u);
  EXPECT_EQ(Last<SetTool>("tool refused").result, 5u);
  EXPECT_EQ(Last<SetTool>("tool missing").result, 2u);
  EXPECT_EQ(Last<SetTool>("tool result 0x21").result, 33u);
}

TEST(RunnerVocabulary, GuidTextRoundTripsInMemoryOrder) {
  auto guid = machine::GuidFromText("{65e8773d-8f56-11d0-a3b9-00a0c9223196}");
  ASSERT_TRUE(guid.has_value());
  // The first three groups are numbers and lie in memory little-endian, so 65e8773d becomes 3D 77
  // E8 65, while the last eight bytes keep the order of the text.
  const uint8_t expected[16] = {0x3D, 0x77, 0xE8, 0x65, 0x56, 0x8F, 0xD0, 0x11,
                                0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(guid->bytes[i], expected[i]) << i;
  EXPECT_EQ(machine::GuidText(*guid), "{65E8773D-8F56-11D0-A3B9-00A0C9223196}");
  // The bad texts lack the braces, hold a letter that is no hex digit, have a hyphen out of place,
  // or are empty. The third has the full 38 characters, so checking the length alone would let it
  // through.
  for (const char* bad : {"65e8773d-8f56-11d0-a3b9-00a0c9223196", "{65e8773d-8f56-11d0-a3b9-00a0c922319g}",
                          "{65e8773d8f56-11d0-a3b9-00a0c92231961}", "{}"}) {
    EXPECT_FALSE(machine::GuidFromText(bad).has_value()) << bad;
  }
  // Going from word to GUID and back must give the same word, so no two words may share a GUID:
  // 5.1 and 5.1-side have to differ, as do quad and quad-b.
  for (const char* word : {"headphones", "stereo", "quad", "quad-b", "5.1", "5.1-side", "6.1", "6.1-side", "7.1", "none"}) {
    EXPECT_EQ(machine::LayoutWord(*machine::LayoutFromWord(word)), word);
  }
  // A GUID that no layout word stands for is written as its braced text, with capital digits.
  EXPECT_EQ(machine::LayoutWord(*guid), "{65E8773D-8F56-11D0-A3B9-00A0C9223196}");
  EXPECT_EQ(ModeSubkey(M("gaming")), "Gaming");
  EXPECT_EQ(ModeSubkey(M("entertainment")), "Entertainment");
  // A mode without a name of its own gives an empty subkey, which a caller must handle before
  // building a key from it.
  EXPECT_EQ(ModeSubkey(*guid), "");
}

}  // namespace
}  // namespace scenario
