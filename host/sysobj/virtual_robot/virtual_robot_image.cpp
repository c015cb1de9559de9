// The virtual robot's image: the object and its entry table.
#include "host/sysobj/virtual_robot/virtual_robot.h"
#include "runtime/entry_rows.h"

namespace zemra::sysobj {

// Routes each message selector to its handler and exports the routing through one C function.
// Selectors that need robot state go to methods of this single static object, the rest to free
// functions.
VirtualRobot virtualRobot;

namespace {

// Rows take the object as a template argument, so it must have static storage. constinit rejects a
// table that needs run-time initialization, so its rows are ready before virtualRobot's
// constructor runs.
constinit auto table =
    EntryRows(LifecycleRows<virtualRobot>(),
              {{kRobotOpenSelector, &MessageEntry<virtualRobot, &VirtualRobot::OpenPrimitive>},
               {kRobotCloseSelector, &MessageEntry<virtualRobot, &VirtualRobot::ClosePrimitive>},
               {OVirtualRobotProxy::RecordEntry6, &MessageEntry<&ReportOneWayRequest>},
               {OVirtualRobotProxy::RecordEntry7, &MessageEntry<&ReportOneWayRequest>},
               {OVirtualRobotProxy::RecordEntry8, &MessageEntry<&ReportOneWayRequest>},
               {kRobotDataCallSelector, &MessageEntry<&AnswerDataCall>},
               {OVirtualRobotProxy::kDataSendSelector, &MessageEntry<&ReportOneWayRequest>},
               {kRobotConnectSelector, &MessageEntry<virtualRobot, &VirtualRobot::Connect>},
               {kRobotNotifySelector, &MessageEntry<virtualRobot, &VirtualRobot::Notify>},
               {kRobotTickSelector, &MessageEntry<virtualRobot, &VirtualRobot::Tick>}});

}  // namespace
}  // namespace zemra::sysobj

// C linkage keeps the exported name unmangled.
extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  return OwnEntryTable(zemra::sysobj::table, rows);
}
