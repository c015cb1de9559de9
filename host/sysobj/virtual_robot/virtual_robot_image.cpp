// The virtual robot's image: the object and its entry table.
#include <iterator>

#include "host/sysobj/virtual_robot/virtual_robot.h"
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"

namespace zemra::sysobj {

VirtualRobot virtualRobot;

namespace {

OEntryPoint table[] = {
    {0, &LifecycleEntry<virtualRobot, &OObject::HandleInitialize>},
    {1, &LifecycleEntry<virtualRobot, &OObject::HandleStart>},
    {2, &LifecycleEntry<virtualRobot, &OObject::HandleStop>},
    {3, &LifecycleEntry<virtualRobot, &OObject::HandleDestroy>},
    {kRobotOpenSelector, &RobotOpenEntry},
    {kRobotCloseSelector, &RobotCloseEntry},
    {6, &RobotOneWayEntry},
    {7, &RobotOneWayEntry},
    {8, &RobotOneWayEntry},
    {kRobotDataCallSelector, &RobotDataCallEntry},
    {10, &RobotOneWayEntry},
    {kRobotConnectSelector, &RobotConnectEntry},
    {kRobotNotifySelector, &RobotNotifyEntry},
    {kRobotTickSelector, &RobotTickEntry},
    {-1, &StartupEntry},
};

}  // namespace
}  // namespace zemra::sysobj

extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  *rows = static_cast<int32_t>(std::size(zemra::sysobj::table));
  return zemra::sysobj::table;
}
