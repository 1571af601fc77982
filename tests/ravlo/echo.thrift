// The service the framework's Thrift-over-HTTP routes are tested with.
namespace cpp ravlotest
namespace py ravlotest

service Echo {
  string echo(1: string text)
}
