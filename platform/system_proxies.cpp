/*
 * Creates both static proxies; with equal init orders, the definition order decides.
 */
#include "platform/system_proxies.h"

#include "runtime/init_order.h"

ZEMRA_INIT_ORDER(ZEMRA_INIT_SYSTEM_PROXIES) OObjectManagerProxy objectManagerProxy;
ZEMRA_INIT_ORDER(ZEMRA_INIT_SYSTEM_PROXIES) OServiceManagerProxy serviceManagerProxy;
