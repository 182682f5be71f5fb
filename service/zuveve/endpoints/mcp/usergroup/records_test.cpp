// Rights, reply reading, checks, forms and answers of the user and group
// provider, on their own.
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <gtest/gtest.h>


namespace usergroup::internal {
namespace {

// Tests the pure helpers of the provider, with no NAS connection and no manager. Most cases are
// tables of input and expected result, checked in a loop with the input in the failure message.
// Root parses inline XML for the reply readers, while Golden loads an expected form from the test
// data directory. Forms are compared after encoding and answers after marshalling, so key order
// and escapes are pinned as well.
std::string Golden(const std::string& name) { return mcptest::ReadFile(std::string(USERGROUP_TESTDATA) + "/" + name); }

// The returned node points into doc, so the caller must keep doc alive while it reads. A parse
// failure is recorded but does not stop the test, because gtest's fatal assertions cannot be used
// in a function that returns a value.
pugi::xml_node Root(pugi::xml_document& doc, const std::string& xml) {
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc.document_element();
}

// Runs each pair of letters through UserRight and its type through GroupRight too. The last column
// shows the difference between them: with an empty type a user can fall back on preview, a group
// cannot and gets Deny.
TEST(Rights, LettersOfUsersAndGroups) {
  struct Case {
    std::string type, preview;
    std::string user, group, effective;  // the user's entry
    std::string group_entry;             // a group's entry with this type
  };
  const Case cases[] = {
      {"W", "R", "RW", "RO", "RW", "RW"},
      {"R", "W", "RO", "RW", "RO", "RO"},
      {"I", "W", "Deny", "RW", "Deny", "Deny"},
      {"", "I", "NoSetting", "Deny", "Deny", "Deny"},
      {"", "", "NoSetting", "Deny", "Deny", "Deny"},
      {"", "W", "NoSetting", "RW", "RW", "Deny"},
      // Exactly one letter counts: longer, lower-case or other values set nothing.
      {"WR", "RW", "NoSetting", "Deny", "Deny", "Deny"},
      {"w", "r", "NoSetting", "Deny", "Deny", "Deny"},
      {"X", "R", "NoSetting", "RO", "RO", "Deny"},
  };
  for (const auto& c : cases) {
    // Names the letters in any failure below, since the expectations themselves do not print them.
    SCOPED_TRACE("type=" + c.type + " preview=" + c.preview);
    UserSharedFolder u = UserRight("Public", c.type, c.preview);
    EXPECT_EQ(u.Name, "Public");
    EXPECT_EQ(u.UserPermission, c.user);
    EXPECT_EQ(u.GroupPermission, c.group);
    EXPECT_EQ(u.EffectivePermission, c.effective);
    EXPECT_EQ(GroupRight("Public", c.type).Permission, c.group_entry);
  }
}

// Pins the edges of the pattern, including "bob@..com", which is accepted; a stricter check would
// change which addresses pass.
TEST(Checks, EmailPattern) {
  const std::pair<std::string, bool> cases[] = {
      {"bob@example.com", true},
      {"b.o_b%x+y-z@mail.example-host.org", true},
      {"bob@example.co.uk", true},
      {"bob@x.io", true},
      {"bob@example.c", false},  // a one-letter top-level part
      {"bob@example.c0m", false},
      {"bob@.com", false},
      {"bob@..com", true},  // the pattern takes a lone dot before the last one
      {"bob@com", false},
      {"@example.com", false},
      {"bob@@example.com", false},
      {"bob@exa@mple.com", false},
      {"bob smith@example.com", false},
      {"bob@example.com ", false},
      {"bób@example.com", false},
      {"bob@example_host.com", false},
      {"bob", false},
  };
  for (const auto& [email, want] : cases) EXPECT_EQ(ValidEmail(email), want) << email;
  // Linear: a long text is answered at once, whichever way.
  EXPECT_FALSE(ValidEmail(std::string(200000, 'a') + "@" + std::string(200000, '.') + "x"));
  // The accepted twin of the long case above: both parts are 200000 letters, so the character
  // loops run to their end.
  EXPECT_TRUE(ValidEmail(std::string(200000, 'a') + "@" + std::string(200000, 'b') + ".com"));
}

TEST(Checks, GroupNameCharacters) {
  const std::string refused = "*@[\\]=+|;:\"<>,/?%' ";
  // Guards the table itself: a character lost through a wrong escape in the literal would
  // otherwise go unnoticed.
  EXPECT_EQ(refused.size(), 19u);
  // Puts the character between two letters, so a check that looked only at the ends of the name
  // would fail.
  for (char c : refused) EXPECT_TRUE(HasInvalidGroupChar(std::string("a") + c + "b")) << c;
  // Punctuation outside the refused set and non-ASCII letters are allowed in group names.
  for (const char* ok : {"staff", "Team-1", "a.b_c", "(x)", "#tag", "ümlaut", "a~b"}) {
    EXPECT_FALSE(HasInvalidGroupChar(ok)) << ok;
  }
}

TEST(Replies, NameListsAndIntegers) {
  EXPECT_EQ(SplitNames("a, b, c"), (std::vector<std::string>{"a", "b", "c"}));
  // Empty text must give no names at all, not one empty name.
  EXPECT_EQ(SplitNames(""), std::vector<std::string>{});
  EXPECT_EQ(SplitNames("a, , b, "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitNames("a,b"), std::vector<std::string>{"a,b"});  // only ", " separates

  struct Case {
    std::string xml;
    int64_t want;
    bool fails;
  };
  // In the rows marked as failing, the want column is only a filler and is not compared. The three
  // failing rows cover trailing text, a double sign and a value beyond 64 bits.
  const Case cases[] = {
      {"<r><setting_result>0</setting_result></r>", 0, false},
      {"<r><setting_result> -1 </setting_result></r>", -1, false},
      {"<r><setting_result>+3</setting_result></r>", 3, false},
      {"<r><setting_result></setting_result></r>", 0, false},
      {"<r/>", 0, false},
      {"<r><setting_result>1x</setting_result></r>", 0, true},
      {"<r><setting_result>+-1</setting_result></r>", 0, true},
      {"<r><setting_result>99999999999999999999</setting_result></r>", 0, true},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    pugi::xml_node root = Root(doc, c.xml);
    if (c.fails) {
      EXPECT_THROW(ChildInteger(root, "setting_result"), mcpmodels::DecodeFailure) << c.xml;
    } else {
      EXPECT_EQ(ChildInteger(root, "setting_result"), c.want) << c.xml;
    }
  }
}

// Checks order as well as content, since both results are compared as vectors. The first row has
// the same members in another order and must lead to no change.
TEST(Replies, MembershipChanges) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    Names current, wanted, add, remove;
  };
  const Case cases[] = {
      {"as they are", {"a", "b"}, {"b", "a"}, {}, {}},
      {"adds in the asked order", {"a"}, {"c", "a", "b"}, {"c", "b"}, {}},
      {"removes in the group's order", {"c", "a", "b"}, {"a"}, {}, {"c", "b"}},
      {"both", {"a", "b"}, {"b", "c"}, {"c"}, {"a"}},
      {"a name asked twice is added twice", {}, {"a", "a"}, {"a", "a"}, {}},
      {"empty group", {}, {"a"}, {"a"}, {}},
      {"nobody asked", {"a"}, {}, {}, {"a"}},
      {"names differ in case", {"Bob"}, {"bob"}, {"bob"}, {"Bob"}},
  };
  for (const Case& c : cases) {
    MemberChange got = CompareMembers(c.current, c.wanted);
    EXPECT_EQ(got.add, c.add) << c.what;
    EXPECT_EQ(got.remove, c.remove) << c.what;
  }
}

// The flag words are spliced between a fixed head and tail, so user_enable is the only thing that
// varies from reply to reply.
TEST(Replies, UserListFlagsDecodeStrictly) {
  const std::string head = "<VeltraDocRoot><userroot><data><user><username>bob</username><userid>501</userid>";
  const std::string tail = "</user></data><ret>0</ret></userroot></VeltraDocRoot>";
  // Covers the spellings that are taken without an error; which of them mean enabled is not
  // checked here.
  for (const char* word : {"1", "yes", "true", "enable", "0", "no", "false", "disable"}) {
    pugi::xml_document doc;
    std::string ret;
    ListUserResponse users =
        ParseUsers(Root(doc, head + "<user_enable>" + word + "</user_enable>" + tail), &ret);
    // Fatal on purpose, because the lines below index the first user.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(ret, "0");
    EXPECT_EQ(users[0].Username, "bob");
    EXPECT_EQ(users[0].Userid.Value(), 501);
  }
  // Any other text, the empty one too, fails the whole list.
  for (const char* word : {"", "TRUE", " 1", "2"}) {
    pugi::xml_document doc;
    std::string ret;
    EXPECT_THROW(ParseUsers(Root(doc, head + "<user_enable>" + word + "</user_enable>" + tail), &ret),
                 mcpmodels::DecodeFailure)
        << word;
  }
}

// Fills the text fields with characters that need escaping, such as '&', '+' and a space, and
// gives the folder lists different lengths so that a mixed-up prefix or count shows. The whole
// encoded form is compared with the stored one.
TEST(Forms, UserCreationForm) {
  CreateUserRequest r;
  r.Name = "carol";
  r.Password = "s3cret>?";
  r.Email = "carol@example.com";
  r.Description = "Ops & more";
  r.TelphoneCountryCode = "+49";
  r.Telphone = "555 0101";
  r.SharedFoldersRO = {"Media"};
  r.SharedFoldersRW = {"Public", "Projects"};
  r.SharedFoldersDefaultAccess = {"Other"};  // never sent
  r.Groups = {"staff", "everyone"};
  EXPECT_EQ(encoding::EncodeForm(CreateUserRequestBody(r)), Golden("create_user.form"));
}

TEST(Forms, GroupForms) {
  CreateGroupRequest g;
  g.Name = "ops";
  g.Description = "Operations";
  // Eleven users are the fewest that produce a two-digit key, user10, and so show the sort order.
  for (int i = 0; i < 11; ++i) g.Users.push_back("u" + std::to_string(i));
  // Numbered keys sort as text: user10 before user2.
  EXPECT_EQ(encoding::EncodeForm(CreateGroupRequestBody(g)),
            "a_description=Operations&new_groupname=ops&select_user=1&user0=u0&user1=u1&user10=u10&user2=u2&"
            "user3=u3&user4=u4&user5=u5&user6=u6&user7=u7&user8=u8&user9=u9&users_count=11");
  // Repeated keys keep the order of the list, b before a, although the keys themselves are sorted.
  // The blank unselect_user appears beside its count of 0.
  EXPECT_EQ(encoding::EncodeForm(UpdateGroupUsersBody("ops", {"b", "a"}, {})),
            "groupname=ops&select_user=b&select_user=a&select_user_len=2&unselect_user=&unselect_user_len=0");
}

// Pins null against []: folder lists and data are null when empty, while groups and users are [].
// It also pins the escaping of '<', '>' and '&' in strings.
TEST(Answers, EmptyListsAndEscapes) {
  EXPECT_EQ(encoding::MarshalJSON(Envelope(ListUserResponse{})), R"({"data":null,"total":0})");
  EXPECT_EQ(encoding::MarshalJSON(Envelope(ListGroupResponse{})), R"({"data":null,"total":0})");
  GetUserResponse u;
  u.Name = "a<b>&c";
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(u)),
            R"({"name":"a\u003cb\u003e\u0026c","sharedfolder_settings":null,"groups":[],"telphone":"",)"
            R"("telphone_country_code":"","email":"","description":"","uid":0})");
  GetGroupResponse g;
  g.Name = "ops";
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(g)),
            R"({"name":"ops","gid":0,"description":"","users":[],"sharedfolders":null})");
}

}  // namespace
}  // namespace usergroup::internal
