#include "service/grpc_server.h"
