// The Group Policy template against the policy reader: the template writes exactly the key, the
// value names and the registry types the reader asks for, so renaming either side alone (which
// would switch an administrator's policy off without a word) fails here.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/policy/policy.hpp"
#include "app/policy/policy_reader.hpp"
#include "base/text.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

using boost::property_tree::ptree;

const std::string kTemplateDir = std::string(QEL_SOURCE_DIR) + "/installer/policy-definitions/";

// Registry value types (winnt.h), as Microsoft's "Registry Value Types" page numbers them.
constexpr uint32_t kDocRegSz = 1;
constexpr uint32_t kDocRegExpandSz = 2;
constexpr uint32_t kDocRegDword = 4;
constexpr uint32_t kDocRegMultiSz = 7;
constexpr uint32_t kDocRegQword = 11;

ptree readXml(const std::string& path) {
  ptree tree;
  boost::property_tree::read_xml(path, tree, boost::property_tree::xml_parser::trim_whitespace);
  return tree;
}

const ptree& attributesOf(const ptree& node) {
  static const ptree none;
  const auto it = node.find("<xmlattr>");
  return it == node.not_found() ? none : it->second;
}

// What each ADMX element writes, from Microsoft's ADMX schema documentation ("PolicyDefinitions
// schema" and the Windows Server 2008 "ADMX Syntax Reference" element pages):
// - a policy's enabledValue / disabledValue (and a boolean's trueValue / falseValue) "sets the
//   registry value" named by the policy's valueName to one of: decimal, "an unsigned integer
//   numeric value", stored as REG_DWORD; string, "String type limited to 255 characters", stored as
//   REG_SZ; or delete, "a deleted registry value or key" (no value at all);
// - decimal in <elements>: REG_DWORD, or REG_SZ when storeAsText is "true" (storeAsText: "If true,
//   the decimal element will store the decimal value as a REG_SZ registry value; otherwise, as a
//   REG_DWORD"; false by default);
// - boolean in <elements>: what its trueValue and falseValue write (both of one type here);
// - longDecimal: "a QWORD (64-bit unsigned integer)", REG_QWORD;
// - text: REG_SZ, or REG_EXPAND_SZ when expandable is "true";
// - multiText: "a multi-line text element in a policy", its lines the strings of one
//   REG_MULTI_SZ value (a sequence of strings each ended by a null, ended by an empty string);
// - list: one value per entry under a key of its own, never one value of the policy's key; enum:
//   the chosen item's value element. Neither names one registry type, so a template that uses them
//   for a value the reader reads as one type fails below.
std::optional<uint32_t> valueElementType(const std::string& element) {
  if (element == "decimal") return kDocRegDword;
  if (element == "string") return kDocRegSz;
  return std::nullopt;  // delete, or anything else: no value of one type
}

// The type a boolean's trueValue and falseValue both write; none when either is missing or they
// differ.
std::optional<uint32_t> booleanType(const ptree& boolean) {
  std::optional<uint32_t> type;
  for (const char* side : {"trueValue", "falseValue"}) {
    const auto value = boolean.get_child_optional(side);
    if (!value || value->empty()) return std::nullopt;
    const std::optional<uint32_t> sideType = valueElementType(value->begin()->first);
    if (!sideType || (type && type != sideType)) return std::nullopt;
    type = sideType;
  }
  return type;
}

std::optional<uint32_t> policyElementType(const std::string& element, const ptree& node) {
  const ptree& attributes = attributesOf(node);
  const auto flag = [&](const char* name) {
    return attributes.get<std::string>(name, "false") == "true";
  };
  if (element == "boolean") return booleanType(node);
  if (element == "decimal") return flag("storeAsText") ? kDocRegSz : kDocRegDword;
  if (element == "longDecimal") return kDocRegQword;
  if (element == "text") return flag("expandable") ? kDocRegExpandSz : kDocRegSz;
  if (element == "multiText") return kDocRegMultiSz;
  return std::nullopt;
}

// One value the template writes, where and as what.
struct WrittenValue {
  std::string key;
  std::string policyClass;
  std::optional<uint32_t> type;  // none: no single registry type (see above)
  std::string element;           // the ADMX element that writes it
};

// Every registry value the template's policies write, by value name. A name written by two
// policies, or twice with two types, is a fault of its own.
std::map<std::string, WrittenValue> valuesTheTemplateWrites(const ptree& admx,
                                                            std::vector<std::string>& faults) {
  std::map<std::string, WrittenValue> out;
  const auto add = [&](const std::string& name, WrittenValue value) {
    if (!out.emplace(name, value).second) {
      const WrittenValue& first = out.at(name);
      if (first.type != value.type || first.key != value.key) {
        faults.push_back(name + " is written twice, differently");
      }
    }
  };
  for (const auto& [tag, policy] : admx.get_child("policyDefinitions.policies")) {
    if (tag != "policy") continue;
    const ptree& attributes = attributesOf(policy);
    const std::string key = attributes.get<std::string>("key", "");
    const std::string policyClass = attributes.get<std::string>("class", "");
    if (const auto valueName = attributes.get_optional<std::string>("valueName")) {
      for (const char* side : {"enabledValue", "disabledValue"}) {
        const auto value = policy.get_child_optional(side);
        if (!value || value->empty()) continue;
        const std::string element = value->begin()->first;
        add(*valueName, {key, policyClass, valueElementType(element), element});
      }
    }
    const auto elements = policy.get_child_optional("elements");
    if (!elements) continue;
    for (const auto& [element, node] : *elements) {
      const ptree& elementAttributes = attributesOf(node);
      add(elementAttributes.get<std::string>("valueName", ""),
          {elementAttributes.get<std::string>("key", key), policyClass,
           policyElementType(element, node), element});
    }
  }
  return out;
}

// A registry that records the value names it is asked for.
class RecordingRegistry : public test::FakePlatform {
 public:
  std::vector<std::u16string> asked;
  Result<std::optional<RegValues>> regReadValues(
      RegRoot root, const std::u16string& subkey,
      const std::vector<std::u16string>& names) override {
    asked = names;
    askedKey = subkey;
    askedRoot = root;
    return FakePlatform::regReadValues(root, subkey, names);
  }
  std::u16string askedKey;
  RegRoot askedRoot = RegRoot::CurrentUser;
};

TEST(PolicyTemplate, WritesTheKeyNamesAndTypesTheReaderAsksFor) {
  std::vector<std::string> faults;
  const std::map<std::string, WrittenValue> written =
      valuesTheTemplateWrites(readXml(kTemplateDir + "qel-assistant.admx"), faults);
  EXPECT_EQ(faults, std::vector<std::string>{});

  RecordingRegistry registry;
  PolicyReader reader(registry, registry, registry);
  reader.current();
  // The reader's machine-wide key; the template's policies are of the computer ("Machine" class)
  // and write under HKEY_LOCAL_MACHINE at their key.
  EXPECT_EQ(registry.askedRoot, RegRoot::LocalMachine);
  std::set<std::string> askedNames;
  for (const std::u16string& name : registry.asked) askedNames.insert(utf16ToUtf8(name));

  std::set<std::string> writtenNames;
  for (const auto& [name, value] : written) {
    SCOPED_TRACE(name + " (" + value.element + ")");
    writtenNames.insert(name);
    EXPECT_EQ(value.key, utf16ToUtf8(registry.askedKey));
    EXPECT_EQ(value.policyClass, "Machine");
  }
  EXPECT_EQ(writtenNames, askedNames);

  for (const PolicyValue& read : policyValues) {
    const std::string name = utf16ToUtf8(read.name);
    SCOPED_TRACE(name);
    const auto it = written.find(name);
    ASSERT_NE(it, written.end());
    EXPECT_EQ(it->second.type, std::optional<uint32_t>(read.type));
  }
}

// The table the template is checked against is the one the parser goes by: a value of each
// listed name in its listed type is understood and sets something; in another type it is a
// problem, read strictly.
TEST(PolicyTemplate, TheReadersTableIsWhatTheParserReads) {
  const RegValue emptyList{kDocRegMultiSz, std::string(4, '\0')};  // two null units: no strings
  const RegValue one{kDocRegDword, std::string("\x01\x00\x00\x00", 4)};
  for (const PolicyValue& read : policyValues) {
    SCOPED_TRACE(utf16ToUtf8(read.name));
    const RegValue& right = read.type == kDocRegMultiSz ? emptyList : one;
    const RegValue& wrong = read.type == kDocRegMultiSz ? one : emptyList;
    ASSERT_TRUE(read.type == kDocRegMultiSz || read.type == kDocRegDword);
    const AccessPolicy understood = parsePolicy({{read.name, right}});
    EXPECT_TRUE(understood.problems.empty());
    EXPECT_NE(understood, AccessPolicy{});
    EXPECT_EQ(parsePolicy({{read.name, wrong}}).problems.size(), 1u);
  }
}

// What the template's enabled and disabled choices write means to the reader what the template
// says: enabled restricts, disabled is no policy at all.
TEST(PolicyTemplate, EnabledRestrictsAndDisabledLiftsForTheReader) {
  const ptree admx = readXml(kTemplateDir + "qel-assistant.admx");
  int choices = 0;
  for (const auto& [tag, policy] : admx.get_child("policyDefinitions.policies")) {
    if (tag != "policy") continue;
    const auto valueName = attributesOf(policy).get_optional<std::string>("valueName");
    if (!valueName) continue;
    SCOPED_TRACE(*valueName);
    for (const auto& [side, restricts] :
         std::map<std::string, bool>{{"enabledValue", true}, {"disabledValue", false}}) {
      const uint32_t number = policy.get<uint32_t>(side + ".decimal.<xmlattr>.value");
      RegValue value{kDocRegDword, std::string(4, '\0')};
      for (int i = 0; i < 4; ++i) value.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
      const AccessPolicy got = parsePolicy({{utf8ToUtf16(*valueName).value, value}});
      EXPECT_TRUE(got.problems.empty()) << side;
      EXPECT_EQ(got != AccessPolicy{}, restricts) << side;
      ++choices;
    }
  }
  EXPECT_EQ(choices, 2);  // LaunchDisabled's two
}

// The template's other half: every string and presentation the ADMX names is in the English
// ADML, and each presentation's box is bound to an element of that policy. A broken reference
// makes the policy editor refuse the whole template.
TEST(PolicyTemplate, TheEnglishResourcesHoldEverythingTheTemplateNames) {
  const ptree admx = readXml(kTemplateDir + "qel-assistant.admx");
  const ptree adml = readXml(kTemplateDir + "en-US/qel-assistant.adml");
  std::set<std::string> strings;
  for (const auto& [tag, node] :
       adml.get_child("policyDefinitionResources.resources.stringTable")) {
    if (tag == "string") strings.insert(attributesOf(node).get<std::string>("id"));
  }
  std::map<std::string, std::set<std::string>> presentations;  // id: the refIds of its boxes
  for (const auto& [tag, node] :
       adml.get_child("policyDefinitionResources.resources.presentationTable")) {
    if (tag != "presentation") continue;
    std::set<std::string>& refs = presentations[attributesOf(node).get<std::string>("id")];
    for (const auto& [box, boxNode] : node) {
      if (box != "<xmlattr>") refs.insert(attributesOf(boxNode).get<std::string>("refId", ""));
    }
  }
  const auto reference = [](const std::string& text, const std::string& kind) {
    const std::string prefix = "$(" + kind + ".";
    if (text.rfind(prefix, 0) != 0 || text.back() != ')') return std::string();
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
  };
  for (const auto& [tag, policy] : admx.get_child("policyDefinitions.policies")) {
    if (tag != "policy") continue;
    const ptree& attributes = attributesOf(policy);
    SCOPED_TRACE(attributes.get<std::string>("name"));
    for (const char* text : {"displayName", "explainText"}) {
      EXPECT_EQ(strings.count(reference(attributes.get<std::string>(text), "string")), 1u) << text;
    }
    std::set<std::string> elementIds;
    if (const auto elements = policy.get_child_optional("elements")) {
      for (const auto& [element, node] : *elements) {
        elementIds.insert(attributesOf(node).get<std::string>("id"));
      }
    }
    const auto presentation = attributes.get_optional<std::string>("presentation");
    if (!presentation) {
      EXPECT_TRUE(elementIds.empty());
      continue;
    }
    const auto it = presentations.find(reference(*presentation, "presentation"));
    ASSERT_NE(it, presentations.end());
    EXPECT_EQ(it->second, elementIds);
  }
}

}  // namespace
}  // namespace qel
