// A client that speaks the host binder's wire protocol by hand, as any local process
// can: the attacks of the transport tests and of the attacker program.
#pragma once

#include <binder/HostInstance.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include <string.h>
#include <unistd.h>

#include <vector>

#include "../Transport.h"
#include "../Wire.h"

namespace qvhwtest {

using android::OK;
using android::Parcel;
using android::status_t;
using android::String16;
using android::hostbinder::connectEndpoint;
using android::hostbinder::InMessage;
using android::hostbinder::instanceDir;
using android::hostbinder::kContextObjectId;
using android::hostbinder::kIntroduce;
using android::hostbinder::kOpenChannel;
using android::hostbinder::kTransaction;
using android::hostbinder::makePair;
using android::hostbinder::OutMessage;
using android::hostbinder::ProcessNumber;
using android::hostbinder::receiveMessage;
using android::hostbinder::sendMessage;
using android::hostbinder::serviceManagerEndpoint;
using android::hostbinder::WireObject;

// Speaks the wire protocol by hand, as any local process can.
class RawClient {
  public:
    RawClient() {
        mContext = connectEndpoint(serviceManagerEndpoint(instanceDir()));
        InMessage welcome;
        if (mContext < 0 || receiveMessage(mContext, &welcome, false) != OK) return;
        mNumber = welcome.header.target;
        mSmChannel = openChannel(mContext);
    }
    ~RawClient() {
        for (int fd : {mContext, mSmChannel, mLink, mChannel}) {
            if (fd >= 0) close(fd);
        }
    }
    bool ok() const { return mSmChannel >= 0; }

    // A channel for two-way calls over |link|.
    static int openChannel(int link) {
        int fds[2];
        if (!makePair(fds)) return -1;
        OutMessage open(kOpenChannel);
        open.fds.push_back(fds[1]);
        const status_t err = sendMessage(link, open, false);
        close(fds[1]);
        if (err != OK) {
            close(fds[0]);
            return -1;
        }
        return fds[0];
    }

    // The owner and id of a registered service, from the service manager's answer.
    bool lookUp(const char* name, WireObject* service) {
        Parcel data;
        data.writeInterfaceToken(String16("android.os.IServiceManager"));
        data.writeString16(String16(name));
        InMessage in;
        if (call(mSmChannel, kContextObjectId, android::IServiceManager::CHECK_SERVICE_TRANSACTION,
                 data, {}, &in) != OK ||
            in.header.objectCount != 1) {
            return false;
        }
        memcpy(service, in.objects, sizeof(*service));
        return true;
    }

    // Asks the service manager for a link to process |number|: the link, or -1 when it
    // refused.
    int introduce(ProcessNumber number) {
        OutMessage ask(kIntroduce);
        ask.header.target = number;
        InMessage in;
        if (sendMessage(mSmChannel, ask, false) != OK ||
            receiveMessage(mSmChannel, &in, false) != OK || in.header.code != uint32_t(OK)) {
            return -1;
        }
        return in.takeFd();
    }

    // Links to process |number| through the service manager, with a channel over it.
    bool linkTo(ProcessNumber number) {
        mLink = introduce(number);
        if (mLink < 0) return false;
        mChannel = openChannel(mLink);
        return mChannel >= 0;
    }

    // A two-way call to |object| carrying |records| as they are.
    static status_t call(int channel, uint64_t object, uint32_t code, const Parcel& data,
                         const std::vector<WireObject>& records, InMessage* in) {
        OutMessage out(kTransaction);
        out.header.code = code;
        out.header.target = object;
        out.header.dataSize = uint32_t(data.dataSize());
        out.header.objectCount = uint32_t(records.size());
        out.data = data.data();
        out.objects = records;
        status_t err = sendMessage(channel, out, false);
        if (err == OK) err = receiveMessage(channel, in, false);
        if (err == OK) err = status_t(in->header.code);
        return err;
    }

    int context() const { return mContext; }
    int channelToServiceManager() const { return mSmChannel; }
    int link() const { return mLink; }
    int channel() const { return mChannel; }
    ProcessNumber number() const { return mNumber; }

  private:
    int mContext = -1;
    int mSmChannel = -1;
    int mLink = -1;
    int mChannel = -1;
    ProcessNumber mNumber = 0;
};

}  // namespace qvhwtest
