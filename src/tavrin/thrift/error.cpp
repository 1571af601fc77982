// Error values shared by the whole project.
#include "tavrin/thrift/error.h"

namespace thrift {

namespace {
const std::string kEmpty;
}  // namespace

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), TExceptionType::kPlain, 0, nullptr})) {}

Error::Error(TExceptionType kind, int32_t type_id, std::string text, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), kind, type_id, std::move(cause.rep_)})) {}

const std::string& Error::Text() const noexcept { return rep_ ? rep_->text : kEmpty; }

}  // namespace thrift
