#pragma once
// Moving NVMe controllers between the system NVMe driver and zelkonvme
// through the driver installer. Results are 0 or a negative number.
//
// Around each switch the service stops disk performance counting and ends
// the programs that keep the controller's disks open (task manager, the
// performance adapter), then turns counting on again; these command lines run
// through the command interpreter under nvme_switch_lock, with their results
// ignored. They name their programs by full path in the system folder, so no
// program of the current folder can stand in for them.
#include <string>
#include <vector>

// bind = true moves the controller behind the interface path to zelkonvme,
// false back to the system driver.
int switch_nvme_driver(std::u16string path, bool bind);
int nvme_bind(const std::string& nqn);
int nvme_unbind(const std::string& nqn);
// As nvme_unbind for a path the caller knows; the NQN only names it in logs.
int nvme_unbind_devpath(const std::string& nqn, const std::string& path);
// Gives back every zelkonvme controller whose NQN is not in `ids`. Answers 0.
int release_unconfigured_nvme(const std::vector<std::string>& ids);
