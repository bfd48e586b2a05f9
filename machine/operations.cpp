/*
 * Expands the shared operation list into a constant table with one row per enumerator in the same
 * order, so an enumerator's value is its row index. Lookups by enumerator index that table;
 * lookups by name, part or scenario line scan it from the top and so answer in list order.
 */
#include "machine/operations.h"

namespace machine {
namespace {

struct OperationEntry {
  Operation operation;
  const char* name;
  Part part;
  NamedBy namedBy;
};

const OperationEntry kOperations[] = {
#define TAVRIN_OPERATION(name, part, namedBy) {Operation::name, #name, Part::part, NamedBy::namedBy},
    TAVRIN_MACHINE_OPERATIONS(TAVRIN_OPERATION)
#undef TAVRIN_OPERATION
};

// There is no range check: the value must be an enumerator of the list.
const OperationEntry& EntryOf(Operation operation) { return kOperations[static_cast<size_t>(operation)]; }

bool IsClassPart(Part part) {
  return part == Part::Windows || part == Part::DeviceService || part == Part::EndpointService;
}

}  // namespace

const char* OperationName(Operation operation) { return EntryOf(operation).name; }

std::optional<Operation> FindOperation(const std::string& name) {
  for (const OperationEntry& entry : kOperations)
    if (name == entry.name) return entry.operation;
  return std::nullopt;
}

bool CountedIn(Operation operation, Part part) {
  // The row says Windows, but the call is counted with the class it creates, so DeviceService and
  // EndpointService answer true as well.
  if (operation == Operation::CoCreateInstance) return IsClassPart(part);
  return EntryOf(operation).part == part;
}

std::vector<Operation> OperationsNamedBy(NamedBy line) {
  std::vector<Operation> named;
  // Asking for None yields an empty list, not the rows marked None.
  for (const OperationEntry& entry : kOperations)
    if (entry.namedBy == line && line != NamedBy::None) named.push_back(entry.operation);
  return named;
}

std::vector<Operation> OperationsCountedIn(Part part) {
  std::vector<Operation> counted;
  for (const OperationEntry& entry : kOperations)
    if (entry.part == part) counted.push_back(entry.operation);
  return counted;
}

}  // namespace machine
