# -*- coding: utf-8 -*-
"""A python-dbusmock template playing the BlueZ side of the Bluetooth LE
peripheral role: the bluez5 template's adapter hci0, plus GattManager1 and
LEAdvertisingManager1 on it, plus a control interface through which a test
makes the fake call back into the registered application the way BlueZ does
(every such call leaves from the org.bluez connection).

Control interface org.quonet.FakeBluez on /:
  SetMode(method, mode)        mode "ok", "refuse" or "hang" for
                               RegisterApplication / RegisterAdvertisement
  AppObjects() -> s            JSON of the application's GetManagedObjects
  AdvertProps() -> s           JSON of the advertisement's GetAll
  ReadValue(uuid, offset) -> ay
  AcquireWrite(device, mtu) -> (h, q)
  StartNotify() / StopNotify()
  Signals() -> s               JSON list of the PropertiesChanged seen
"""

import json

import dbus
import dbus.service

from dbusmock import mockobject
from dbusmock.templates import bluez5

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CONTROL_IFACE = 'org.quonet.FakeBluez'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
CHRC_IFACE = 'org.bluez.GattCharacteristic1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
ADAPTER_PATH = '/org/bluez/hci0'
CALL_TIMEOUT = 5.0


class State:
    modes = {}
    app = None        # (owner, root path)
    objects = None    # plain-JSON form of GetManagedObjects
    advert = None     # (owner, path)
    signals = []
    parked = []       # replies held back by "hang"


def plain(value):
    """dbus-python values as JSON-friendly ones; byte arrays become hex."""
    if isinstance(value, dbus.Array) and value.signature == 'y':
        return bytes(value).hex()
    if isinstance(value, dbus.Byte):
        return int(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if not isinstance(value, float) else float(value)
    return repr(value)


def mock():
    return mockobject.objects['/']


def bus():
    return mock().connection


def log(text):
    mock().log(text)


def on_properties_changed(interface, changed, invalidated, path=None, sender=None):
    State.signals.append({'path': str(path), 'sender': str(sender), 'interface': str(interface),
                          'changed': plain(changed), 'invalidated': plain(invalidated)})


def held_back(method, what, ok, err):
    """Whether SetMode made `method` refuse or never answer."""
    mode = State.modes.get(method, 'ok')
    if mode == 'hang':
        State.parked.append((ok, err))
    elif mode == 'refuse':
        err(dbus.exceptions.DBusException(what + ' refused', name='org.bluez.Error.Failed'))
    return mode in ('hang', 'refuse')


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterApplication(_adapter, root, options, sender=None, ok=None, err=None):
    log(f'RegisterApplication {root} {json.dumps(plain(options))} from {sender}')
    if held_back('RegisterApplication', 'application', ok, err):
        return

    # Like BlueZ, read the application's objects before answering.
    def got(objects):
        State.app = (str(sender), str(root))
        State.objects = plain(objects)
        log(f'GetManagedObjects {root} -> {json.dumps(State.objects, sort_keys=True)}')
        ok()

    def failed(error):
        log(f'GetManagedObjects {root} failed: {error.get_dbus_name()}')
        err(dbus.exceptions.DBusException('no objects', name='org.bluez.Error.Failed'))

    bus().call_async(sender, root, OM_IFACE, 'GetManagedObjects', '', (), got, failed, timeout=CALL_TIMEOUT)


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterApplication(_adapter, root, sender=None):
    log(f'UnregisterApplication {root} from {sender}')
    if State.app is None or State.app != (str(sender), str(root)):
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    State.app = None


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def RegisterAdvertisement(_adapter, path, options, sender=None, ok=None, err=None):
    log(f'RegisterAdvertisement {path} {json.dumps(plain(options))} from {sender}')
    if held_back('RegisterAdvertisement', 'advertisement', ok, err):
        return
    State.advert = (str(sender), str(path))
    ok()


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterAdvertisement(_adapter, path, sender=None):
    log(f'UnregisterAdvertisement {path} from {sender}')
    if State.advert is None or State.advert != (str(sender), str(path)):
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    State.advert = None


def app_call(path, iface, method, signature, args):
    if State.app is None:
        raise dbus.exceptions.DBusException('no application', name='org.bluez.Error.DoesNotExist')
    return bus().call_blocking(State.app[0], path, iface, method, signature, args, timeout=CALL_TIMEOUT)


def characteristic(uuid):
    for path, interfaces in (State.objects or {}).items():
        if interfaces.get(CHRC_IFACE, {}).get('UUID') == uuid:
            return path
    raise dbus.exceptions.DBusException('no characteristic ' + uuid, name='org.bluez.Error.DoesNotExist')


NOTIFY_UUID = '37145b00-442d-4a94-917f-8f42c5da28e4'
WRITE_UUID = '37145b00-442d-4a94-917f-8f42c5da28e5'


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def SetMode(_self, method, mode):
    State.modes[str(method)] = str(mode)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def AppObjects(_self):
    return json.dumps(State.objects)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def AdvertProps(_self):
    if State.advert is None:
        raise dbus.exceptions.DBusException('no advertisement', name='org.bluez.Error.DoesNotExist')
    props = bus().call_blocking(State.advert[0], State.advert[1], PROPS_IFACE, 'GetAll', 's', (ADV_IFACE,),
                                timeout=CALL_TIMEOUT)
    return json.dumps(plain(props))


@dbus.service.method(CONTROL_IFACE, in_signature='sq', out_signature='ay')
def ReadValue(_self, uuid, offset):
    value = app_call(characteristic(str(uuid)), CHRC_IFACE, 'ReadValue', 'a{sv}',
                     ({'offset': dbus.UInt16(offset), 'mtu': dbus.UInt16(185),
                       'device': dbus.ObjectPath(ADAPTER_PATH + '/dev_AA_BB_CC_DD_EE_FF')},))
    log(f'ReadValue {uuid} offset {offset} -> {bytes(value).hex()}')
    return dbus.ByteArray(bytes(value))


@dbus.service.method(CONTROL_IFACE, in_signature='sq', out_signature='hq')
def AcquireWrite(_self, device, mtu):
    fd, got_mtu = app_call(characteristic(WRITE_UUID), CHRC_IFACE, 'AcquireWrite', 'a{sv}',
                           ({'device': dbus.ObjectPath(device), 'mtu': dbus.UInt16(mtu),
                             'link': dbus.String('LE')},))
    log(f'AcquireWrite {device} mtu {mtu} -> mtu {int(got_mtu)}')
    return (fd, got_mtu)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def StartNotify(_self):
    app_call(characteristic(NOTIFY_UUID), CHRC_IFACE, 'StartNotify', '', ())
    log('StartNotify')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def StopNotify(_self):
    app_call(characteristic(NOTIFY_UUID), CHRC_IFACE, 'StopNotify', '', ())
    log('StopNotify')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='s')
def Signals(_self):
    return json.dumps(State.signals)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sss', out_signature='s')
def AddDevice(self, adapter_device_name, device_address, alias):
    """bluez5's AddDevice, with ManufacturerData typed a{qv} as BlueZ has it."""
    path = bluez5.AddDevice(self, adapter_device_name, device_address, alias)
    mockobject.objects[path].props[bluez5.DEVICE_IFACE]['ManufacturerData'] = dbus.Dictionary(
        {}, signature='qv', variant_level=1)
    return path


def _get_like_bluez(original):
    # BlueZ answers a property it does not have with InvalidArgs.
    def get(self, interface_name, property_name):
        try:
            return original(self, interface_name, property_name)
        except dbus.exceptions.DBusException as e:
            if e.get_dbus_name() and e.get_dbus_name().endswith('.UnknownProperty'):
                raise dbus.exceptions.DBusException('No such property ' + property_name,
                                                    name='org.freedesktop.DBus.Error.InvalidArgs') from e
            raise
    return get


def load(mock_object, parameters):
    mockobject.objects['/'] = mock_object
    if not getattr(mockobject.DBusMockObject.Get, '_like_bluez', False):
        get = dbus.service.method(PROPS_IFACE, in_signature='ss', out_signature='v')(
            _get_like_bluez(mockobject.DBusMockObject.Get))
        get._like_bluez = True
        mockobject.DBusMockObject.Get = get
    bluez5.load(mock_object, parameters)
    bluez5.AddAdapter(mock_object, 'hci0', 'quonet-test')
    adapter = mockobject.objects[ADAPTER_PATH]
    # Behind the real BlueZ's answers for a property it does not have.
    adapter.props.setdefault(GATT_MANAGER_IFACE, {})
    adapter.props.setdefault(ADV_MANAGER_IFACE, {})
    for iface, fn in ((GATT_MANAGER_IFACE, RegisterApplication), (GATT_MANAGER_IFACE, UnregisterApplication),
                      (ADV_MANAGER_IFACE, RegisterAdvertisement), (ADV_MANAGER_IFACE, UnregisterAdvertisement)):
        adapter.methods.setdefault(iface, {})[fn.__name__] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
    mock_object.connection.add_signal_receiver(on_properties_changed, signal_name='PropertiesChanged',
                                               dbus_interface=PROPS_IFACE, path_keyword='path',
                                               sender_keyword='sender')
