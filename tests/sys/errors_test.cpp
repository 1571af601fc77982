// The business error table: codes, texts, comparison and the general error form.
#include "sys/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace sys {
namespace {

TEST(ErrorTable, HoldsTheTwelveValuesInOrder) {
  struct Want {
    ERROR err;
    int32_t code;
    const char* info;
  };
  const Want want[] = {
      {ERR_OVERSIZE, 4101, "data oversize"},
      {ERR_AUTH, 4102, "verification fail"},
      {ERR_PARAMS, 4103, "parameter error"},
      {ERR_EXIST, 4104, "has exist"},
      {ERR_PERM, 4105, "limited authority"},
      {ERR_NOTEXIST, 4106, "not exist"},
      {ERR_NEWPATHEXIST, 4107, "the new path already exists"},
      {ERR_UNDEFINED, 5101, "undefined error"},
      {ERR_DEFRAG_FORBID, 5102, "operation files cannot be defragmented"},
      {ERR_STOPSERVICE, 5104, "service has stopped"},
      {ERR_APPEND, 5105, "append data error"},
      {ERR_CREATEFILE, 5106, "create file error"},
  };
  // The table must hold exactly these entries. Each ERR_ constant must point at the entry in its
  // own position, with its code and text. Code 5103 is absent, between 5102 and 5104.
  ASSERT_EQ(ErrorTable().size(), std::size(want));
  std::set<int32_t> codes;
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(want[i].err, &ErrorTable()[i]) << want[i].code;
    EXPECT_EQ(want[i].err->Code(), want[i].code);
    EXPECT_EQ(want[i].err->info, want[i].info);
    codes.insert(want[i].err->Code());
  }
  EXPECT_EQ(codes.size(), std::size(want)) << "codes must be distinct";
  EXPECT_EQ(codes.count(5103), 0u);
}

TEST(ErrorTable, ErrorTextIsCodeAndInfo) {
  // Error() turns a table entry into an error whose text is "code:<n>,info:<text>".
  thrift::Error e = ERR_NOTEXIST->Error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "code:4106,info:not exist");
  EXPECT_EQ(ERR_DEFRAG_FORBID->Error().Text(),
            "code:5102,info:operation files cannot be defragmented");
  EXPECT_EQ(ToError(ERR_AUTH).Text(), "code:4102,info:verification fail");
  // ToError on null gives an error that is false, meaning no error.
  EXPECT_FALSE(ToError(nullptr));
}

TEST(ErrorTable, EqualComparesCodesOnly) {
  EXPECT_TRUE(ERR_OVERSIZE->Equal(ERR_OVERSIZE));
  EXPECT_FALSE(ERR_OVERSIZE->Equal(ERR_AUTH));
  // This is a separate object with a table code but different text. Equal looks only at codes, in
  // both directions, while the pointers still differ. Comparing with null is never equal.
  const kiverror sameCode{4101, "another text"};
  EXPECT_TRUE(ERR_OVERSIZE->Equal(&sameCode));
  EXPECT_TRUE(sameCode.Equal(ERR_OVERSIZE));
  EXPECT_NE(ERROR(&sameCode), ERR_OVERSIZE) << "identity differs from equality";
  EXPECT_FALSE(ERR_OVERSIZE->Equal(nullptr));
}

}  // namespace
}  // namespace sys
